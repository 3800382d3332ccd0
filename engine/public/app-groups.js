// The group editor: a dialog over the page, opened from the store catalogue.
import { $, request, toast, el, setText } from "./app-common.js";
import { CUSTOM, view, groupById, orderedIds } from "./app-view.js";
import { bind } from "./app-state.js";
import { storesMatching, renderStoreList } from "./app-store-list.js";
import { setGroups, applyGroup, renderCatalogue } from "./app-stores.js";

const NEW_GROUP = "";
const editor = { id: NEW_GROUP, selection: new Set() };

function openGroupEditor() {
  if (!view.stores.length) {
    toast("Analyse Hiboutik avant de gérer les groupes.", "error");
    return;
  }
  if (view.groupChoice === CUSTOM || !groupById(view.groupChoice)) editGroup(NEW_GROUP, new Set(view.selection));
  else editGroup(view.groupChoice);
  $("groupFilter").value = "";
  renderEditorStores();
  const modal = $("groupModal");
  if (!modal.open) modal.showModal();
}

function closeGroupEditor() {
  const modal = $("groupModal");
  if (modal.open) modal.close();
}

function editGroup(id, selection) {
  const group = groupById(id);
  editor.id = group ? group.id : NEW_GROUP;
  editor.selection = selection ?? new Set(group ? group.storeIds : []);
  $("groupName").value = group ? group.name : "";
  renderEditor();
}

function renderEditor() {
  const readOnly = editor.id === "global";
  const items = [{ id: NEW_GROUP, name: "+ Nouveau groupe" }, ...view.groups];
  $("groupEditorList").replaceChildren(...items.map((g) => el("button", {
    type: "button", role: "option", class: `group-item${g.id === editor.id ? " active" : ""}`,
    "aria-selected": String(g.id === editor.id), onclick: () => { editGroup(g.id); renderEditorStores(); },
  }, [el("span", { text: g.name }), g.storeIds ? el("small", { text: String(g.storeIds.length) }) : null])));
  $("groupName").disabled = readOnly;
  $("groupSave").disabled = readOnly;
  $("groupDelete").disabled = readOnly || editor.id === NEW_GROUP;
  renderEditorStores();
}

function renderEditorStores() {
  const readOnly = editor.id === "global";
  renderStoreList($("groupStores"), storesMatching($("groupFilter").value), editor.selection, { bare: true, disabled: readOnly });
  setText("groupCount", `${editor.selection.size} sélectionné(s)`);
}

async function saveGroup() {
  const name = $("groupName").value.trim();
  if (!name) throw new Error("Donne un nom à ce groupe.");
  const storeIds = orderedIds(editor.selection);
  const reply = await request("/api/groups", {
    action: editor.id === NEW_GROUP ? "create" : "update", id: editor.id, name, storeIds,
  });
  setGroups(reply.groups);
  const saved = groupById(reply.id ?? reply.group?.id ?? editor.id) ?? view.groups.find((g) => g.name === name);
  if (saved) applyGroup(saved.id);
  renderCatalogue();
  closeGroupEditor();
  toast("Groupe enregistré et conservé pour les prochains lancements.", "success");
}

async function deleteGroup() {
  if (editor.id === NEW_GROUP || editor.id === "global") return;
  if (!window.confirm("Supprimer ce groupe enregistré ? Les CSV existants resteront conservés.")) return;
  const reply = await request("/api/groups", { action: "delete", id: editor.id, storeIds: [] });
  setGroups(reply.groups);
  applyGroup("global");
  renderCatalogue();
  closeGroupEditor();
  toast("Groupe supprimé.", "success");
}

function wireGroups() {
  bind("groupSave", saveGroup);
  bind("groupDelete", deleteGroup);
  $("manageGroupsBtn").addEventListener("click", openGroupEditor);
  $("groupClose").addEventListener("click", closeGroupEditor);
  $("groupCancel").addEventListener("click", closeGroupEditor);
  $("groupModal").addEventListener("click", (event) => {
    if (event.target === event.currentTarget) closeGroupEditor();  // the backdrop
  });
  $("groupModal").addEventListener("close", () => document.body.append($("toast")));
  $("groupFilter").addEventListener("input", renderEditorStores);
  $("groupStores").addEventListener("change", (event) => {
    const box = event.target;
    if (box.type !== "checkbox") return;
    if (box.checked) editor.selection.add(box.value);
    else editor.selection.delete(box.value);
    box.closest("label").classList.toggle("checked", box.checked);
    setText("groupCount", `${editor.selection.size} sélectionné(s)`);
  });
}

export { wireGroups };

// The store checklist that the catalogue, the catch-up and the group editor draw, the search
// that picks its stores and a group's option in a select.
import { fmt, el, rebuild } from "./app-common.js";
import { view } from "./app-view.js";

// The stores whose name holds the search (or whose id does, with `byId`), in the catalogue's order.
function storesMatching(search, { byId = false } = {}) {
  const needle = fmt.fold(search.trim());
  if (!needle) return view.stores;
  return view.stores.filter((s) => fmt.fold(s.name).includes(needle) || (byId && fmt.fold(s.id).includes(needle)));
}

// One checkbox per shown store, ticked from `chosen`. The catalogue's and the catch-up's lists
// say why they are empty, name each store's id and keep the focus over a redraw; the group
// editor's is `bare`, and read only with `disabled`.
function renderStoreList(box, shown, chosen, { bare = false, disabled = false } = {}) {
  if (!bare && !view.stores.length) {
    box.replaceChildren(el("p", { class: "empty", text: "Analyse d’abord les magasins Hiboutik." }));
    return;
  }
  if (!bare && !shown.length) {
    box.replaceChildren(el("p", { class: "empty", text: "Aucun magasin pour cette recherche." }));
    return;
  }
  rebuild(box, shown.map((store) => {
    const input = el("input", { type: "checkbox", value: store.id, dataset: bare ? undefined : { focusKey: store.id } });
    input.checked = chosen.has(store.id);
    input.disabled = disabled;
    return el("label", { class: `store${input.checked ? " checked" : ""}`, title: bare ? undefined : `${store.name} · ID ${store.id}` }, [
      input, el("span", { class: "store-name", text: store.name }), bare ? null : el("span", { class: "store-id", text: store.id }),
    ]);
  }));
}

const groupOption = (group) => el("option", { value: group.id, text: `${group.name} · ${group.storeIds.length}` });

export { storesMatching, renderStoreList, groupOption };

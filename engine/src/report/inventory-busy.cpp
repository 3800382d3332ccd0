#include "report/inventory-busy.hpp"

#include <array>
#include <vector>

#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8-json.hpp"

namespace tolvenar {
namespace {


bool startsWithFolded(std::string_view s, std::size_t at, std::string_view lowerWord) {
  if (at + lowerWord.size() > s.size()) return false;
  for (std::size_t k = 0; k < lowerWord.size(); ++k) {
    if (lowerAscii(s[at + k]) != lowerWord[k]) return false;
  }
  return true;
}

std::size_t findFolded(std::string_view s, std::string_view lowerWord, std::size_t from) {
  for (std::size_t at = s.find('<', from); at != std::string_view::npos; at = s.find('<', at + 1)) {
    if (startsWithFolded(s, at, lowerWord)) return at;
  }
  return std::string_view::npos;
}

// After "<script" or "<style": the tag name ends there.
bool nameEndsAt(std::string_view s, std::size_t at) {
  return at >= s.size() || s[at] == '>' || s[at] == '/' || scriptSpaceAt(s, at) > 0;
}

// The visible words of the text, ready for literal search: scripts and styles dropped with
// their contents, tags and no-break entities as spaces, white-space runs as one space, ASCII
// letters and É À in lower case (the only letters of the phrases that have a case).
std::string searchable(std::string_view s) {
  // Never longer than the text: written through a pointer, without a capacity test per byte.
  std::string out(s.size(), '\0');
  char* w = out.data();
  bool space = false;
  const auto emitSpace = [&] { space = true; };
  const std::size_t lastClose = s.rfind('>');  // keeps the search for '>' linear
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '<') {
      std::string_view closing;
      if (startsWithFolded(s, i, "<script") && nameEndsAt(s, i + 7)) closing = "</script";
      else if (startsWithFolded(s, i, "<style") && nameEndsAt(s, i + 6)) closing = "</style";
      if (!closing.empty()) {
        // The element and its contents; an unclosed one runs to the end, as the browser reads it.
        const std::size_t end = findFolded(s, closing, i + 1);
        const std::size_t close = end == std::string_view::npos ? end : s.find('>', end);
        i = close == std::string_view::npos ? s.size() : close + 1;
        continue;
      }
      const std::size_t close = lastClose != std::string_view::npos && lastClose > i ? s.find('>', i + 1) : std::string_view::npos;
      if (close != std::string_view::npos) {
        i = close + 1;
        emitSpace();
        continue;
      }
      // No tag closes after this point: the rest is text.
    }
    if (c == '&' && (startsWithFolded(s, i, "&nbsp;") || startsWithFolded(s, i, "&#160;"))) {
      i += 6;
      emitSpace();
      continue;
    }
    if (const std::size_t n = scriptSpaceAt(s, i)) {
      i += n;
      emitSpace();
      continue;
    }
    if (space) *w++ = ' ';
    space = false;
    if (static_cast<unsigned char>(c) == 0xC3 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next == 0x89 || next == 0x80) {  // É, À
        *w++ = c;
        *w++ = static_cast<char>(next + 0x20);
        i += 2;
        continue;
      }
    }
    *w++ = lowerAscii(c);
    ++i;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

struct Phrase {
  std::string text;
  std::size_t anchor;  // where the anchor word starts in it
};

void expand(const std::vector<std::vector<std::string>>& parts, std::size_t index, const std::string& prefix,
            std::vector<std::string>& out) {
  if (index == parts.size()) {
    out.push_back(prefix);
    return;
  }
  for (const auto& choice : parts[index]) expand(parts, index + 1, prefix + choice, out);
}

// Every wording, spelled out: words separated by one space (any white-space run in the text).
// Each holds "already" or "en cours": the search starts from them, and report-model.js sends no
// page text when neither word can be found in it.
const std::vector<Phrase>& phrases() {
  static const std::vector<Phrase> all = [] {
    const std::vector<std::string> deja = {"d\xC3\xA9j\xC3\xA0", "d\xC3\xA9ja", "dej\xC3\xA0", "deja"};
    const std::vector<std::vector<std::vector<std::string>>> patterns = {
        {{"an inventory process is already running"}},
        {{"inventory "}, {"", "is "}, {"already in progress"}},
        {{"a ", "another "}, {"stock "}, {"valuation ", "inventory "}, {"is already running"}},
        {{"un ", "une "},
         {"processus", "traitement", "inventaire", "valorisation"},
         {"", " d'inventaire", " d\xE2\x80\x99inventaire", " de stock"},
         {"", " est"},
         {" "},
         deja,
         {" en cours"}},
        {{"inventaire ", "valorisation "}, deja, {" en cours"}},
    };
    std::vector<Phrase> list;
    for (const auto& parts : patterns) {
      std::vector<std::string> texts;
      expand(parts, 0, "", texts);
      for (auto& text : texts) {
        std::size_t anchor = text.find("already");
        if (anchor == std::string::npos) anchor = text.rfind("en cours");
        list.push_back({std::move(text), anchor});
      }
    }
    return list;
  }();
  return all;
}

bool holdsPhrase(std::string_view text) {
  for (std::string_view anchorWord : {std::string_view("already"), std::string_view("en cours")}) {
    for (std::size_t at = text.find(anchorWord); at != std::string_view::npos; at = text.find(anchorWord, at + 1)) {
      for (const auto& phrase : phrases()) {
        if (std::string_view(phrase.text).substr(phrase.anchor, anchorWord.size()) != anchorWord) continue;
        if (at < phrase.anchor) continue;
        if (text.substr(at - phrase.anchor, phrase.text.size()) == phrase.text) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool isInventoryBusy(std::string_view text) { return holdsPhrase(searchable(text)); }

bool isInventoryBusyAnswer(std::string_view body) {
  if (isInventoryBusy(body)) return true;
  const std::string_view trimmed = trimScript(body);
  if (!trimmed.starts_with('{') && !trimmed.starts_with('[')) return false;
  const Json parsed = parseJsonOrDiscarded(trimmed);
  if (parsed.is_discarded()) return false;
  // Depth-first without recursion: an answer's nesting is the sender's choice.
  constexpr std::size_t MAX_DEPTH = 64;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&parsed, 0}};
  while (!todo.empty()) {
    const auto [value, depth] = todo.back();
    todo.pop_back();
    if (value->is_string()) {
      if (isInventoryBusy(std::string_view(value->get_ref<const std::string&>()))) return true;
    } else if (value->is_structured() && depth < MAX_DEPTH) {
      for (const auto& child : *value) todo.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

bool isInventoryBusy(const std::exception& error) {
  if (const auto* user = dynamic_cast<const UserError*>(&error); user && user->code() == InventoryBusyError::CODE) return true;
  return isInventoryBusy(std::string_view(error.what()));
}

bool isInventoryBusy(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isInventoryBusy(e);
  } catch (...) {
    return false;
  }
}

void assertInventoryAvailable(std::string_view text) {
  if (isInventoryBusy(text)) throw InventoryBusyError();
}

void assertInventoryAvailable(const std::exception& error) {
  if (isInventoryBusy(error)) throw InventoryBusyError();
}

}  // namespace tolvenar

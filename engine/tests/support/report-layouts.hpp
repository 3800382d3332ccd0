#pragma once

// Stock reports of any size in the layouts a back office draws them, each with the figures its
// rows add up to: the benchmark times the reading of each, the browser tests check that each
// reads to its exact total.

#include <string>
#include <vector>

namespace tolvenar::testing_support {

struct GeneratedReport {
  std::string html;
  long long totalCents = 0;
  int products = 0;
};

enum class ReportLayout {
  Plain,       // a reference column, a group heading every 50 rows, the total in a tfoot td
  BackOffice,  // a page header and menu, a reference in a span in each product cell, &nbsp; and
               // &amp; entities, the total in a strong of a tfoot th
  SubTotals,   // families with a heading and a sub-total row each, then the grand total
};

struct NamedLayout {
  ReportLayout layout;
  const char* name;
};

inline const std::vector<NamedLayout>& reportLayouts() {
  static const std::vector<NamedLayout> all = {
      {ReportLayout::Plain, "plain"}, {ReportLayout::BackOffice, "back-office"}, {ReportLayout::SubTotals, "sub-totals"}};
  return all;
}

namespace layouts {

// 1 234,56 € with the separators given (a no-break space as a character or as an entity).
inline std::string euros(long long cents, const std::string& space, const std::string& euro) {
  const std::string whole = std::to_string(cents / 100);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += space;
    grouped += whole[i];
  }
  const long long part = cents % 100;
  return grouped + "," + (part < 10 ? "0" : "") + std::to_string(part) + space + euro;
}

inline const char* const NAMES[] = {"Bougie parfumée", "Plaid en laine", "Tasse émaillée", "Carnet de notes",
                                    "Lampe à poser", "Coussin brodé", "Savon d’Alep", "Panier tressé"};
inline const char* const SHADES[] = {"figue", "gris perle", "bleu nuit", "terracotta", "vert sauge", "naturel"};

inline int quantityOf(int i) { return i % 17 + 1; }
inline long long unitOf(int i) { return 100 + (i * 37) % 9000; }

}  // namespace layouts

inline GeneratedReport generateReport(ReportLayout layout, int rows) {
  using namespace layouts;
  GeneratedReport report;
  report.products = rows;
  std::string& html = report.html;
  html.reserve(static_cast<std::size_t>(rows) * 220 + 4096);
  html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Synthèses</title></head><body>";
  const std::string nbsp = "\xC2\xA0";
  const std::string euro = "\xE2\x82\xAC";

  if (layout == ReportLayout::Plain) {
    html +=
        "<nav><a href=\"/\">Ventes</a> <a href=\"/\">Synthèses</a></nav><div id=\"resultat_inventaire\">"
        "<table class=\"table table-striped\"><thead><tr><th>Référence</th><th>Désignation</th><th>Quantité</th>"
        "<th>P.U.</th><th>Total</th></tr></thead><tbody>\n";
    for (int i = 0; i < rows; ++i) {
      if (i % 50 == 0) html += "<tr><td colspan=\"5\">Rayon " + std::to_string(i / 50 + 1) + "</td></tr>\n";
      const long long line = quantityOf(i) * unitOf(i);
      report.totalCents += line;
      html += "<tr><td>REF-" + std::to_string(100000 + i) + "</td><td>" + NAMES[i % 8] + " " + SHADES[(i / 8) % 6] +
              "</td><td>" + std::to_string(quantityOf(i)) + "</td><td>" + euros(unitOf(i), nbsp, euro) + "</td><td>" +
              euros(line, nbsp, euro) + "</td></tr>\n";
    }
    html += "</tbody><tfoot><tr><td colspan=\"4\">Total général</td><td>" + euros(report.totalCents, nbsp, euro) +
            "</td></tr></tfoot></table></div></body></html>";
    return report;
  }

  if (layout == ReportLayout::BackOffice) {
    // The header and its menu, as every page of the back office shows them; a menu entry
    // says "en cours", as many do.
    html +=
        "<header class=\"navbar navbar-fixed-top\"><div class=\"container-fluid\"><a class=\"navbar-brand\" href=\"/\">"
        "<img src=\"data:,\" alt=\"\"> Boutiques Tolvenar &amp; Fils</a><ul class=\"nav navbar-nav\">";
    for (const char* entry : {"Caisse", "Ventes", "Commandes en cours", "Clients", "Produits", "Stock", "Fournisseurs",
                              "Synthèses", "Paramètres", "Aide &amp; support"}) {
      html += "<li class=\"dropdown\"><a class=\"dropdown-toggle\" href=\"#\"><i class=\"fa fa-circle\"></i>&nbsp;" +
              std::string(entry) + "</a><ul class=\"dropdown-menu\"><li><a href=\"#\">Liste</a></li>"
              "<li><a href=\"#\">Rechercher</a></li></ul></li>";
    }
    html +=
        "</ul><p class=\"navbar-text\">Connecté&nbsp;: gérant</p></div></header>"
        "<div class=\"container-fluid\"><ol class=\"breadcrumb\"><li>Synthèses</li><li>Stock</li></ol>"
        "<div class=\"panel panel-default\"><div class=\"panel-heading\"><h3>Valorisation du stock</h3></div>"
        "<div class=\"panel-body\"><table class=\"table table-bordered table-condensed\" id=\"stock\"><thead><tr>"
        "<th>Produit</th><th>Quantité</th><th>Prix d'achat</th><th>Valeur</th></tr></thead><tbody>\n";
    for (int i = 0; i < rows; ++i) {
      const long long line = quantityOf(i) * unitOf(i);
      report.totalCents += line;
      html += "<tr><td><span class=\"label label-default\">" + std::to_string(300000 + i) + "</span> " + NAMES[i % 8] +
              " &amp; " + SHADES[(i / 8) % 6] + "</td><td class=\"text-right\">" + std::to_string(quantityOf(i)) +
              "</td><td class=\"text-right\">" + euros(unitOf(i), "&nbsp;", "&euro;") + "</td><td class=\"text-right\">" +
              euros(line, "&nbsp;", "&euro;") + "</td></tr>\n";
    }
    html += "</tbody><tfoot><tr><th colspan=\"3\" class=\"text-right\">Total</th><th class=\"text-right\"><strong>" +
            euros(report.totalCents, "&nbsp;", "&euro;") +
            "</strong></th></tr></tfoot></table></div></div></div>"
            "<footer class=\"footer\"><p>Hiboutik &amp; vous&nbsp;— aide en ligne</p></footer></body></html>";
    return report;
  }

  // Sub-totals: each family opens with a heading and closes with its own total, which the
  // reading must not count twice.
  html +=
      "<div id=\"resultat_inventaire\"><table class=\"table\"><thead><tr><th>Référence</th><th>Produit</th>"
      "<th>Qté</th><th>PU</th><th>Montant</th></tr></thead><tbody>\n";
  long long family = 0;
  for (int i = 0; i < rows; ++i) {
    if (i % 25 == 0) html += "<tr class=\"famille\"><td colspan=\"5\"><b>Famille " + std::to_string(i / 25 + 1) + "</b></td></tr>\n";
    const long long line = quantityOf(i) * unitOf(i);
    report.totalCents += line;
    family += line;
    html += "<tr><td>" + std::to_string(700000 + i) + "</td><td>" + NAMES[i % 8] + "</td><td>" + std::to_string(quantityOf(i)) +
            "</td><td>" + euros(unitOf(i), nbsp, euro) + "</td><td>" + euros(line, nbsp, euro) + "</td></tr>\n";
    if (i % 25 == 24 || i + 1 == rows) {
      html += "<tr class=\"sous-total\"><td colspan=\"4\"><em>Sous-total Famille " + std::to_string(i / 25 + 1) +
              "</em></td><td><em>" + euros(family, nbsp, euro) + "</em></td></tr>\n";
      family = 0;
    }
  }
  html += "</tbody><tfoot><tr><td colspan=\"4\">Total général</td><td>" + euros(report.totalCents, nbsp, euro) +
          "</td></tr></tfoot></table></div></body></html>";
  return report;
}

}  // namespace tolvenar::testing_support

// Generated messages of about 20 KB for the parsing and synchronisation
// benchmarks: a text part, an HTML part with cid: images and one remote image
// (multipart/alternative inside multipart/related), and one attachment; contents
// vary with the index so that no two messages share a blob.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "util/base64.hpp"

namespace pm_bench {

// Base64 in lines of 76 characters, as mailers write it.
inline std::string base64_lines(const std::string& bytes) {
  const std::string flat = util::base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

inline std::string words(std::mt19937& rng, std::size_t bytes) {
  static const char* const kWords[] = {"réunion", "projet", "client", "facture", "livraison", "semaine", "demain",
                                       "budget",  "équipe", "rapport", "merci",   "question",  "réponse", "urgent",
                                       "contrat", "dossier", "planning", "retour", "valider",  "envoyer"};
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
    out += (rng() % 12 == 0) ? ".\r\n" : " ";
  }
  return out;
}

// Which bodies a message has: text and HTML (multipart/alternative), text
// only, or HTML only.
enum class Bodies { TextAndHtml, TextOnly, HtmlOnly };

// One message (CRLF line ends), `index` making its identifiers and contents unique.
// The HTML part comes with two cid: images (multipart/related); a message with
// text only has no images.
inline std::string generate_message_20k(std::uint32_t index, bool with_attachment = true,
                                        Bodies bodies = Bodies::TextAndHtml) {
  std::mt19937 rng(index * 2654435761u + 17);
  const std::string id = std::to_string(index);
  std::string m;
  m += "From: \"Expéditeur " + id + "\" <sender" + std::to_string(index % 97) + "@corp.test>\r\n";
  m += "To: Alice <alice@example.test>, bob@example.test\r\n";
  m += "Subject: =?UTF-8?Q?R=C3=A9union_" + id + "?=\r\n";
  m += "Date: Tue, 03 Mar 2026 10:15:00 +0100\r\n";
  m += "Message-ID: <gen-" + id + "@corp.test>\r\n";
  if (index > 0) m += "In-Reply-To: <gen-" + std::to_string(index - 1) + "@corp.test>\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"mix-" + id + "\"\r\n\r\n";
  const std::string text = words(rng, 5000) + "\r\n";
  if (bodies == Bodies::TextOnly) {
    m += "--mix-" + id + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    m += text;
  } else {
    if (bodies == Bodies::TextAndHtml) {
      m += "--mix-" + id + "\r\nContent-Type: multipart/alternative; boundary=\"alt-" + id + "\"\r\n\r\n";
      m += "--alt-" + id + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
      m += text;
      m += "--alt-" + id + "\r\n";
    } else {
      m += "--mix-" + id + "\r\n";
    }
    m += "Content-Type: multipart/related; boundary=\"rel-" + id + "\"\r\n\r\n";
    m += "--rel-" + id + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    m += "<html><body><table><tr><td><img src=\"cid:logo-" + id + "@corp.test\"></td></tr>";
    for (int p = 0; p < 12; ++p) m += "<tr><td><p style=\"color:#333\">" + words(rng, 400) + "</p></td></tr>";
    m += "<tr><td><img src=\"https://images.example.test/banner-" + id + ".png\" width=\"600\"></td></tr>";
    m += "<tr><td><img src=\"cid:photo-" + id + "@corp.test\"></td></tr></table></body></html>\r\n";
    for (const char* name : {"logo", "photo"}) {
      std::string img = "\x89PNG\r\n\x1a\n";
      for (int b = 0; b < 1200; ++b) img += static_cast<char>(rng());
      m += "--rel-" + id + "\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <" +
           std::string(name) + "-" + id + "@corp.test>\r\n\r\n" + base64_lines(img);
    }
    m += "--rel-" + id + "--\r\n";
    if (bodies == Bodies::TextAndHtml) m += "--alt-" + id + "--\r\n";
  }
  if (with_attachment) {
    std::string pdf = "%PDF-1.4\n";
    for (int b = 0; b < 3000; ++b) pdf += static_cast<char>(rng());
    m += "--mix-" + id + "\r\nContent-Type: application/pdf; name=\"devis-" + id +
         ".pdf\"\r\nContent-Disposition: attachment; filename=\"devis-" + id +
         ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(pdf);
  }
  m += "--mix-" + id + "--\r\n";
  return m;
}

}  // namespace pm_bench

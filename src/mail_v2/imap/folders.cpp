/*
 * Turns the server's LIST answer into stored folder rows. The untagged responses are parsed into
 * names, delimiters and attributes; each selectable folder is then given a special use, which in
 * turn decides its display name, and is written to the store. The use comes from attributes before
 * names, because names vary with language and server. The rows answered are read back from the
 * store after the last write, not built from the LIST data.
 */
#include "mail_v2/imap/folders.hpp"

#include "mail_v2/imap/mutf7.hpp"

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace mail_v2::imap {

namespace {

// The text after the last '/' or '.', both always separators whatever the
// server's delimiter; the whole name when it has neither.
std::string_view last_segment(std::string_view name) {
  // "INBOX.Sent" gives "Sent"; a name ending in a separator, such as "Work/", gives an empty
  // segment.
  auto cut = name.find_last_of("/.");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

struct KnownAttribute {
  std::string_view wire;    // as IMAP writes it (compared ignoring ASCII case)
  std::string_view stored;  // its stored name
  std::string_view use;     // the special use it gives, or empty
};
constexpr KnownAttribute kKnown[] = {
    {"\\Noinferiors", "NoInferiors", ""}, {"\\Noselect", "NoSelect", ""}, {"\\Marked", "Marked", ""},
    {"\\Unmarked", "Unmarked", ""},       {"\\All", "All", ""},           {"\\Archive", "Archive", "archive"},
    {"\\Drafts", "Drafts", "drafts"},     {"\\Flagged", "Flagged", ""},   {"\\Junk", "Junk", "junk"},
    {"\\Sent", "Sent", "sent"},           {"\\Trash", "Trash", "trash"},
};

const KnownAttribute* known(std::string_view attribute) {
  for (const auto& k : kKnown)
    if (util::eq_ignore_ascii_case(attribute, k.wire)) return &k;
  return nullptr;
}

// Looks for words inside attributes missing from kKnown, so "\SentMail" gives "sent" while
// "\HasNoChildren" gives nothing. The first word in table order wins.
std::string use_from_extension(std::string_view attribute) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"sent", "sent"}, {"draft", "drafts"}, {"trash", "trash"},     {"deleted", "trash"},
      {"junk", "junk"}, {"spam", "junk"},    {"archive", "archive"},
  };
  std::string lower = util::ascii_lower(attribute);
  for (const auto& [word, use] : kWords)
    if (lower.find(word) != std::string::npos) return std::string(use);
  return {};
}

std::string use_from_name(std::string_view name) {
  // Lower-casing touches ASCII letters only, so an accented capital stays as it is and does not
  // equal its small form in the table.
  std::string seg = util::ascii_lower(util::trim(last_segment(name)));
  if (seg.empty()) return "custom";
  static const std::pair<std::vector<std::string_view>, std::string_view> kTable[] = {
      {{"inbox"}, "inbox"},
      {{"sent", "envoyes", "envoyés", "sent mail", "sent items", "sent messages"}, "sent"},
      {{"draft", "drafts", "brouillons"}, "drafts"},
      {{"trash", "bin", "deleted", "corbeille", "deleted items", "deleted messages"}, "trash"},
      {{"junk", "spam", "junk e-mail", "indesirables", "indésirables"}, "junk"},
      {{"archive", "archives", "all mail"}, "archive"},
  };
  // The whole segment has to match, unlike the word search on attributes: "Sent Items" is "sent",
  // but "Sent 2023" stays "custom".
  for (const auto& [names, use] : kTable)
    for (auto n : names)
      if (seg == n) return std::string(use);
  return "custom";
}

bool is_noselect(const ListedFolder& f) {
  for (const auto& a : f.attributes)
    if (util::eq_ignore_ascii_case(a, "\\Noselect")) return true;
  return false;
}

}  // namespace

// For "INBOX.Sent" with only "\HasNoChildren", the full name is not INBOX and the attribute says
// nothing, so the last segment decides and the answer is "sent".
std::string classify_special_use(std::string_view name, const std::vector<std::string>& attributes) {
  if (util::eq_ignore_ascii_case(name, "INBOX")) return "inbox";
  for (const auto& a : attributes) {
    if (const KnownAttribute* k = known(a)) {
      if (!k->use.empty()) return std::string(k->use);
      // A known attribute without a use is not tried against the extension words; the next
      // attribute gets its turn.
      continue;
    }
    if (auto use = use_from_extension(a); !use.empty()) return use;
  }
  return use_from_name(name);
}

std::string display_name_for_folder(std::string_view name, std::string_view special_use) {
  if (special_use == "inbox") return "Boîte de réception";
  if (special_use == "sent") return "Envoyés";
  if (special_use == "drafts") return "Brouillons";
  if (special_use == "trash") return "Corbeille";
  if (special_use == "junk") return "Indésirables";
  if (special_use == "archive") return "Archives";
  // Servers send names in modified UTF-7: a user reads "Reçus", not "Re&AOc-us".
  // A name that is not valid modified UTF-7 is shown as it came.
  std::string_view segment = last_segment(name);
  if (auto lisible = decode_mailbox_utf7(segment)) return *lisible;
  return std::string(segment);
}

std::string attributes_json(const std::vector<std::string>& attributes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : attributes) {
    if (const KnownAttribute* k = known(a)) {
      out.push_back(std::string(k->stored));
      continue;
    }
    std::string ext = "Extension(\"";
    for (char c : a) {
      // This escaping belongs to the Extension("...") form itself. Dumping the JSON escapes once
      // more, so one backslash from the server ends up as four in the stored text.
      if (c == '\\' || c == '"') ext += '\\';
      ext += c;
    }
    ext += "\")";
    out.push_back(std::move(ext));
  }
  try {
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";  // an attribute that is not valid UTF-8
  }
}

std::vector<ListedFolder> listed_folders(const std::vector<Response>& responses) {
  std::vector<ListedFolder> out;
  for (const auto& r : responses) {
    // The attributes, delimiter and name are read from positions 1, 2 and 3, so a shorter response
    // is skipped before any of them is touched.
    if (!r.is_data("LIST") || r.data.size() < 4 || !r.data[1].is_list()) continue;
    auto name = r.data[3].as_text();
    if (!name) continue;
    ListedFolder f;
    f.name = std::string(*name);
    if (auto d = r.data[2].as_text()) f.delimiter = std::string(*d);
    for (const auto& a : r.data[1].items)
      if (auto t = a.as_text()) f.attributes.emplace_back(*t);
    out.push_back(std::move(f));
  }
  return out;
}

util::Result<std::vector<db::FolderDto>, std::string> sync_folders_from_session(Session& session, db::MailDb& store,
                                                                                std::string_view account_id) {
  Command list("LIST");
  list.string("").string("*");
  // Sending within the command limit; the answer within a deadline that grows
  // with what the server announces.
  auto done = session.run_long(list);
  if (!done) {
    const ImapError& e = done.error();
    // A time-out counts as the LIST delay when the command was not fully sent or the overall
    // deadline passed. Any other time-out after sending falls through to the stream-reading error
    // below.
    if (e.kind == ImapError::Kind::Timeout && (!e.sent || e.overall))
      return util::err(std::string("Delai depasse lors du LIST des dossiers IMAP."));
    if (!e.sent || e.kind == ImapError::Kind::Refused) return util::err("Erreur IMAP LIST : " + e.text);
    return util::err("Erreur lecture flux IMAP LIST : " + e.text);
  }
  for (const auto& f : listed_folders(done->untagged)) {
    // A folder that cannot be selected is not written, though its children are still handled, as
    // LIST names them separately.
    if (is_noselect(f)) continue;
    std::string use = classify_special_use(f.name, f.attributes);
    // The use is worked out first because the display name depends on it. A folder without a
    // delimiter is stored with "/".
    auto row = store.upsert_folder(account_id, f.name, display_name_for_folder(f.name, use), f.delimiter.value_or("/"),
                                   use, attributes_json(f.attributes));
    // The first store error ends the loop, when earlier folders have already been handed to the
    // store.
    if (!row) return util::err(std::move(row).error());
  }
  // The loop only inserts or updates, so a folder the server no longer lists is not removed here.
  return store.list_folders(std::string(account_id));
}

}  // namespace mail_v2::imap

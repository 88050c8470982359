// Read-only listing commands: one store call on the active store, its records
// answered unchanged; a store failure is "INTERNAL" with the store's text.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/db/latest_searches.hpp"
#include "mail_v2/engine/state.hpp"

namespace mail_v2::commands {

namespace {

Outcome mail_list_accounts(CommandCall& c) {
  return answer_store(c.state->active_db()->list_accounts());
}

Outcome mail_list_folders(CommandCall& c) {
  std::optional<std::string> account_id;
  c.args.opt("account_id", account_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store(c.state->active_db()->list_folders(account_id));
}

Outcome mail_list_messages(CommandCall& c) {
  std::optional<std::string> view, account_id, folder_id, filter;
  std::optional<std::uint32_t> limit, offset;
  c.args.opt("view", view);
  c.args.opt("account_id", account_id);
  c.args.opt("folder_id", folder_id);
  c.args.opt("filter", filter);
  c.args.opt("limit", limit);
  c.args.opt("offset", offset);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store(c.state->active_db()->list_messages(view.value_or("unified"), account_id, folder_id,
                                                          filter.value_or("all"), limit.value_or(200),
                                                          offset.value_or(0)));
}

Outcome mail_get_thread(CommandCall& c) {
  std::string thread_id;
  c.args.req("thread_id", thread_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store(c.state->active_db()->get_thread(thread_id));
}

// The searches of every page: per page and search field, a newer search
// abandons the one still under way, whose answer the page would not draw.
db::LatestSearches& latest_searches() {
  static db::LatestSearches searches;
  return searches;
}

Outcome mail_search_messages(CommandCall& c) {
  std::string query;
  std::optional<std::string> account_id, folder_id, filter, search_slot;
  std::optional<std::uint32_t> limit;
  c.args.req("query", query);
  c.args.opt("account_id", account_id);
  c.args.opt("folder_id", folder_id);
  c.args.opt("filter", filter);
  c.args.opt("limit", limit);
  // Which search field of the page asks ("list", "palette"): only a search of
  // the same page and field replaces this one. Without it, nothing does.
  c.args.opt("search_slot", search_slot);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  // The page's text length-prefixed, so no page can pose as another's key.
  const auto turn = search_slot && !c.page.empty()
                        ? latest_searches().begin(
                              std::to_string(c.page.size()) + ":" + std::string(c.page) + "|" + *search_slot, c.arrival)
                        : db::LatestSearches::Turn();
  return answer_store(c.state->active_db()->search_messages(query, account_id, folder_id, filter.value_or("all"),
                                                            limit.value_or(150), turn.abandon()));
}

}  // namespace

void register_listing_commands(Registry& r) {
  r.add("mail_list_accounts", {mail_list_accounts});
  r.add("mail_list_folders", {mail_list_folders});
  r.add("mail_list_messages", {mail_list_messages});
  r.add("mail_get_thread", {mail_get_thread});
  r.add("mail_search_messages", {mail_search_messages});
}

}  // namespace mail_v2::commands

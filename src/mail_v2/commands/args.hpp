// Decoding of a command's JSON arguments, one key at a time in table order.
// Include from .cpp files only (pulls in the JSON library).
//
// A required key that is missing, null or of the wrong type, and an optional key
// of the wrong type, refuse the call before the body runs; an optional key that is
// absent or null counts as not given; unknown keys are ignored; a raw byte body is
// refused at its first key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mail_v2/commands/ipc.hpp"
#include "core_v2/credentials.hpp"
#include "util/json_record.hpp"
#include "util/secret.hpp"

namespace mail_v2::commands {

class ArgReader {
 public:
  // `request_text` is the JSON text `args` was parsed from; a secret read wipes it.
  ArgReader(util::Json* args, bool raw_body, std::string_view command, std::string* request_text = nullptr)
      : args_(args), raw_body_(raw_body), command_(command), request_text_(request_text) {}

  template <class T>
  bool req(std::string_view key, T& out) {
    if (!error_.empty()) return false;
    const util::Json* j = find(key);
    if (raw_body_) return refuse(key, "expected a JSON value, found a raw byte body");
    if (j == nullptr) return refuse(key, "missing required key " + std::string(key));
    if (j->is_null()) return refuse(key, "invalid type: null, expected " + expected_name<T>());
    if (auto e = util::read_json_value(*j, out)) return refuse(key, *e);
    return true;
  }

  template <class T>
  bool opt(std::string_view key, std::optional<T>& out) {
    if (!error_.empty()) return false;
    if (raw_body_) return refuse(key, "expected a JSON value, found a raw byte body");
    const util::Json* j = find(key);
    if (j == nullptr || j->is_null()) {
      out.reset();
      return true;
    }
    T tmp{};
    if (auto e = util::read_json_value(*j, tmp)) return refuse(key, *e);
    out = std::move(tmp);
    return true;
  }

  // A required secret (a password): read like a required string, then the
  // decoded JSON string and the whole request text are overwritten with zeros,
  // so the secret lives on only in `out`.
  bool req_secret(std::string_view key, credentials::SecretString& out) {
    if (!error_.empty()) return false;
    util::Json* j = find(key);
    if (raw_body_) return refuse(key, "expected a JSON value, found a raw byte body");
    if (j == nullptr) return refuse(key, "missing required key " + std::string(key));
    return take_secret(key, *j, out);
  }

  // An optional secret (a token), read and wiped like req_secret; absent or
  // null counts as not given.
  bool opt_secret(std::string_view key, std::optional<credentials::SecretString>& out) {
    if (!error_.empty()) return false;
    if (raw_body_) return refuse(key, "expected a JSON value, found a raw byte body");
    util::Json* j = find(key);
    out.reset();
    if (j == nullptr || j->is_null()) return true;
    return take_secret(key, *j, out.emplace());
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  util::Json* find(std::string_view key) const {
    if (args_ == nullptr || !args_->is_object()) return nullptr;
    auto it = args_->find(std::string(key));
    return it == args_->end() ? nullptr : &*it;
  }
  bool take_secret(std::string_view key, util::Json& j, credentials::SecretString& out) {
    if (!j.is_string()) {
      std::string not_a_string;
      auto e = util::read_json_value(j, not_a_string);
      return refuse(key, e ? *e : "invalid type, expected a string");
    }
    auto& text = j.get_ref<std::string&>();
    out = credentials::SecretString(text);
    util::secure_zero(text.data(), text.capacity());
    text.clear();
    if (request_text_ != nullptr) {
      util::secure_zero(request_text_->data(), request_text_->capacity());
      request_text_->clear();
    }
    return true;
  }
  bool refuse(std::string_view key, const std::string& detail) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + detail;
    return false;
  }
  template <class T>
  static std::string expected_name() {
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_integral_v<T>) return "an integer";
    else return "a value";
  }

  util::Json* args_;
  bool raw_body_;
  std::string_view command_;
  std::string* request_text_;
  std::string error_;
};

// Writes a result record (or list of records) as compact JSON text.
template <class T>
Outcome resolved(const T& value) {
  return Outcome::resolved(util::to_json_text(value));
}

// The answer of commands that have nothing else to return: {"ok":true}.
inline Outcome ok_response() { return Outcome::resolved("{\"ok\":true}"); }

// A store answer: its value as JSON, or "INTERNAL" with the store's text.
template <class R>
Outcome answer_store(R&& r) {
  if (!r) return Outcome::failed(MailErrorDto::internal(std::move(r).error()));
  return resolved(*r);
}

// A store answer whose value is dropped: {"ok":true}, or "INTERNAL" with the store's text.
template <class R>
Outcome answer_store_ok(R&& r) {
  if (!r) return Outcome::failed(MailErrorDto::internal(std::move(r).error()));
  return ok_response();
}

}  // namespace mail_v2::commands

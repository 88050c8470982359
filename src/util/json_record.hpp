// Reading and writing records as JSON.
//
// Include this from .cpp files only: it pulls in nlohmann/json.hpp. Public headers
// that need to name a JSON value use <nlohmann/json_fwd.hpp>.
//
// Writing (RecordWriter): compact output, every key present in the declared order,
// an absent optional written as null; text that is not valid UTF-8 is written with
// U+FFFD in place of the bad bytes instead of failing.
//
// Reading (RecordReader): unknown keys are ignored; a repeated key, a missing
// required key or a value of the wrong type is refused; an absent or null optional
// reads as none; a record written as a JSON array of its values in key order is
// accepted as well. Integers must be JSON integers (5.0 and 1e2 are refused) within
// the target type's range.
//
//   void write_record(util::RecordWriter& w, const AddressEntry& a) {
//     w.field("name", a.name).field("email", a.email);
//   }
//   bool read_record(util::RecordReader& r, AddressEntry& a) {
//     r.expect_keys({"name", "email"});
//     r.req("name", a.name); r.req("email", a.email);
//     return r.ok();
//   }
//   std::string text = util::to_json_text(entry);
//   auto back = util::from_json_text<AddressEntry>(text);   // Result<AddressEntry, std::string>
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace util {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in a JSON text from outside.
// Deeper texts are refused before anything walks them: copying, writing and
// comparing JSON values recurse once per level.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Whether arrays and objects in the text nest deeper than `limit`. A linear scan
// that skips strings; it does not check that the text is valid JSON.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = kMaxJsonNesting);

// The same JSON text with every character outside ASCII written as a \u
// escape (a pair of them beyond the first plane), which a JSON parser reads
// back as the same value. A script engine keeps an all-ASCII text at one byte
// a character and any other at two. Returned unchanged when the text is not
// valid UTF-8; nothing else of it is checked.
std::string json_ascii(std::string_view text);

// Parses a JSON text, refusing a key repeated inside one object and nesting
// deeper than kMaxJsonNesting. The error text says where parsing stopped.
Result<Json, std::string> parse_json_strict(std::string_view text);
// Compact text; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const Json& v);
// Name of a JSON value's type for error texts ("a string", "an integer", ...).
std::string json_type_name(const Json& v);

class RecordWriter;
class RecordReader;

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(write_record(std::declval<RecordWriter&>(), std::declval<const T&>()))>>
    : std::true_type {};

template <class T>
Json to_json_value(const T& v);

template <class T>
Json to_json_value_ext(const std::optional<T>& v) {
  return v ? to_json_value(*v) : Json(nullptr);
}
template <class T, class A>
Json to_json_value_ext(const std::vector<T, A>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(to_json_value(x));
  return a;
}

class RecordWriter {
 public:
  RecordWriter() : obj_(Json::object()) {}
  template <class T>
  RecordWriter& field(std::string_view key, const T& v) {
    obj_[std::string(key)] = to_json_value(v);
    return *this;
  }
  // A field whose value is already JSON.
  RecordWriter& raw(std::string_view key, Json v) {
    obj_[std::string(key)] = std::move(v);
    return *this;
  }
  Json take() { return std::move(obj_); }

 private:
  Json obj_;
};

template <class T>
Json to_json_value(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Json(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Json(std::string(std::string_view(v)));
  } else if constexpr (is_record<T>::value) {
    RecordWriter w;
    write_record(w, v);
    return w.take();
  } else {
    return to_json_value_ext(v);  // optional, vector (below)
  }
}

template <class T>
std::string to_json_text(const T& v) {
  return dump_json(to_json_value(v));
}

// Reads one field value into out; on failure answers the reason (without the key).
template <class T>
std::optional<std::string> read_json_value(const Json& j, T& out);

class RecordReader {
 public:
  explicit RecordReader(const Json& v) : v_(v) {}

  // Declares the record's keys in order. Needed for the array form; a value that
  // is neither an object nor an array is refused here. `record` names the record
  // in those refusals ("struct RuleCondition"); without it they say "a record".
  void expect_keys(std::initializer_list<std::string_view> keys, std::string_view record = {});
  void expect_keys(std::span<const std::string_view> keys, std::string_view record = {});

  template <class T>
  void req(std::string_view key, T& out) {
    if (!error_.empty()) return;
    const Json* j = find(key);
    if (j == nullptr || j->is_null()) {
      fail(std::string("missing field `") + std::string(key) + "`");
      return;
    }
    if (auto e = read_json_value(*j, out)) fail(*e + " at field `" + std::string(key) + "`");
  }
  template <class T>
  void opt(std::string_view key, std::optional<T>& out) {
    if (!error_.empty()) return;
    const Json* j = find(key);
    if (j == nullptr || j->is_null()) {
      out.reset();
      return;
    }
    T tmp{};
    if (auto e = read_json_value(*j, tmp)) {
      fail(*e + " at field `" + std::string(key) + "`");
      return;
    }
    out = std::move(tmp);
  }
  // Optional field that keeps `out` unchanged (its default) when absent or null.
  template <class T>
  void opt_default(std::string_view key, T& out) {
    std::optional<T> tmp;
    opt(key, tmp);
    if (tmp) out = std::move(*tmp);
  }
  bool has(std::string_view key) const;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string e) {
    if (error_.empty()) error_ = std::move(e);
  }

 private:
  const Json* find(std::string_view key) const;
  const Json& v_;
  std::vector<std::string_view> keys_;
  std::string error_;
};

template <class T, class = void>
struct is_readable_record : std::false_type {};
template <class T>
struct is_readable_record<T, std::void_t<decltype(read_record(std::declval<RecordReader&>(), std::declval<T&>()))>>
    : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
std::optional<std::string> read_json_value(const Json& j, T& out) {
  auto wrong = [&](const char* expected) {
    return std::optional<std::string>("invalid type: " + json_type_name(j) + ", expected " + expected);
  };
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return wrong("a boolean");
    out = j.get<bool>();
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::optional<std::string>("invalid value: integer `" + std::to_string(u) + "`, out of range");
      out = static_cast<T>(u);
      return std::nullopt;
    }
    if (j.is_number_integer()) {
      auto s = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0)
          return std::optional<std::string>("invalid value: integer `" + std::to_string(s) + "`, out of range");
        if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::optional<std::string>("invalid value: integer `" + std::to_string(s) + "`, out of range");
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::optional<std::string>("invalid value: integer `" + std::to_string(s) + "`, out of range");
      }
      out = static_cast<T>(s);
      return std::nullopt;
    }
    return wrong("an integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return wrong("a number");
    out = j.get<double>();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return wrong("a string");
    out = j.get_ref<const std::string&>();
    return std::nullopt;
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type tmp{};
    if (auto e = read_json_value(j, tmp)) return e;
    out = std::move(tmp);
    return std::nullopt;
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return wrong("a list");
    T tmp;
    tmp.reserve(j.size());
    for (const auto& x : j) {
      typename T::value_type item{};
      if (auto e = read_json_value(x, item)) return e;
      tmp.push_back(std::move(item));
    }
    out = std::move(tmp);
    return std::nullopt;
  } else {
    static_assert(is_readable_record<T>::value, "no read_record for this type");
    RecordReader r(j);
    T tmp{};
    read_record(r, tmp);
    if (!r.ok()) return r.error();
    out = std::move(tmp);
    return std::nullopt;
  }
}

template <class T>
Result<T, std::string> from_json_value(const Json& j) {
  T out{};
  if (auto e = read_json_value(j, out)) return err(std::move(*e));
  return out;
}

template <class T>
Result<T, std::string> from_json_text(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j) return err(std::move(j).error());
  return from_json_value<T>(*j);
}

}  // namespace util

/*
 * Parses JSON strictly, writes it compactly or as pure ASCII, and gives RecordReader its key
 * lookup. Parsing feeds the SAX events of nlohmann/json to a builder that grows one tree and stops
 * at the first refusal. RecordReader finds a field by key in an object, or by the key's position
 * in the declared list when the record is an array, so expect_keys must run before fields of an
 * array are read.
 */
#include "util/json_record.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace util {

namespace {

// SAX handler that builds an ordered_json value and refuses repeated keys.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;
  std::string error;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    if (too_deep()) return false;
    Json* p = place(Json::object());
    stack_.push_back(p);
    keys_.emplace_back();
    return p != nullptr;
  }
  bool key(string_t& k) {
    Json* obj = stack_.back();
    // The value of the previous key is already in the object when the next key arrives, so this
    // check sees every earlier key.
    if (obj->contains(k)) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    Json* p = place(Json::array());
    stack_.push_back(p);
    // Arrays get an unused entry too, which keeps keys_ in step with stack_: keys_.back() belongs
    // to the innermost container.
    keys_.emplace_back();
    return p != nullptr;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = std::string(ex.what()) + " (byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  bool too_deep() {
    // Runs before the new container is pushed: 512 open levels are accepted, the 513th is refused.
    if (stack_.size() < kMaxJsonNesting) return false;
    error = "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels";
    return true;
  }
  bool put(Json v) { return place(std::move(v)) != nullptr; }
  // Puts a value where the parser stands: as the root, at the end of the open array, or under the
  // pending key of the open object. The addresses in stack_ stay good because only the innermost
  // container grows; its parents gain no elements, and so move none, until it is closed.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    Json& slot = (*top)[keys_.back()];
    slot = std::move(v);
    return &slot;
  }
  std::vector<Json*> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" inside a string does not end it.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 does not get here, as the unsigned count would wrap.
      --depth;
    }
  }
  return false;
}

std::string json_ascii(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  out.append(text.substr(0, i));
  auto echappe = [&](std::uint32_t u) {
    const char e[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
    out.append(e, 6);
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t scalar = 0;
    const std::size_t n = utf8_sequence_at(text, i, scalar);
    // Drops what was built so far and returns the input whole.
    if (n == 0) return std::string(text);
    std::uint32_t u = scalar;
    if (u >= 0x10000) {
      u -= 0x10000;
      echappe(0xD800 + (u >> 10));
      echappe(0xDC00 + (u & 0x3FF));
    } else {
      echappe(u);
    }
    i += n;
  }
  return out;
}

Result<Json, std::string> parse_json_strict(std::string_view text) {
  StrictBuilder b;
  bool ok = false;
  try {
    // The last argument makes any text after the value an error. The builder stops the parser by
    // returning false and leaves its reason in b.error.
    ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  if (!ok) return err(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(b.root);
}

std::string dump_json(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // Goes through dump_json because a plain dump throws on invalid UTF-8.
    case Json::value_t::string: return "string " + dump_json(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void RecordReader::expect_keys(std::initializer_list<std::string_view> keys, std::string_view record) {
  expect_keys(std::span<const std::string_view>(keys.begin(), keys.size()), record);
}

void RecordReader::expect_keys(std::span<const std::string_view> keys, std::string_view record) {
  // Keeps views, not copies: the characters of the keys must outlive the reader's use of them, as
  // string literals do.
  keys_.assign(keys.begin(), keys.end());
  const std::string n = std::to_string(keys_.size());
  // An array longer than the key list is refused, a shorter one passes: find gives null for the
  // places it lacks, so req fails on them and opt reads none.
  if (!v_.is_object() && !v_.is_array())
    fail("invalid type: " + json_type_name(v_) + ", expected " + (record.empty() ? "a record" : std::string(record)));
  else if (v_.is_array() && v_.size() > keys_.size())
    fail("invalid length " + std::to_string(v_.size()) + ", expected " +
         (record.empty() ? "a record of " + n + " fields" : std::string(record) + " with " + n + " elements"));
}

const Json* RecordReader::find(std::string_view key) const {
  if (v_.is_object()) {
    auto it = v_.find(std::string(key));
    return it == v_.end() ? nullptr : &*it;
  }
  if (v_.is_array()) {
    auto pos = std::find(keys_.begin(), keys_.end(), key);
    if (pos == keys_.end()) return nullptr;
    // With the keys "name" and "email", "email" is at 1 and reads v_[1]; an array of one value has
    // no such place and gives null.
    std::size_t i = static_cast<std::size_t>(pos - keys_.begin());
    return i < v_.size() ? &v_[i] : nullptr;
  }
  return nullptr;
}

// True also for a key whose value is null, which req and opt treat as absent.
bool RecordReader::has(std::string_view key) const { return find(key) != nullptr; }

}  // namespace util

// The full-text index's tokenizer, unicode61, with a shorter path. Registered
// under the same name on each of the store's connections, it gives exactly the
// tokens, folded forms and offsets of SQLite's own.
//
// How it stays exact: unicode61 ends a token at every ASCII separator and
// starts afresh after it, whatever came before, so the text between two ASCII
// separators (a "word" here) is cut the same alone as in its text. An ASCII
// character is a token character or a separator by a table fixed at creation
// (letters and digits, then the tokenchars and separators options in their
// order) and is folded by lowering A-Z only. Any other character acts by its
// code point alone: it starts a token (a letter, a digit...), continues one
// only (a diacritic) or separates, and folds to one code point or none. This
// file asks SQLite's own tokenizer, once per code point met, how that code
// point acts, and keeps the answer. A word with a code point that cannot be
// asked that way (beyond U+10FFFF, which only broken UTF-8 decodes to) is cut
// by SQLite's own, as is every text under options this file does not model.
//
// Why: tokenizing was a fifth of the instructions of storing a message, SQLite's
// loop paying per character for the case of a non-ASCII one and its buffer.
//
// Where SSE2 is there (every x86-64) and the options leave at most a few ASCII
// characters off the default table, the text is read 64 bytes at a time: each
// block is classified (token character, non-ASCII byte) and lowered at once
// into a copy, and the words are then found by scanning the two bit masks, so
// an ASCII word costs a few instructions whatever its length and is handed
// over straight from the lowered copy.
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#define PM_TOKENIZER_BLOCKS 1
#endif

#include "mail_v2/db/internal.hpp"

namespace mail_v2::db::internal {

namespace {

constexpr const char* kName = "unicode61";

// SQLite's unicode61 as found on the connection before this one replaced it.
struct Builtin {
  void* user = nullptr;
  fts5_tokenizer methods{};
};

// How a non-ASCII code point acts in a text.
struct CodePoint {
  enum Act : unsigned char { kUnknown, kSeparates, kContinues, kStarts, kUnmodelled };
  Act act = kUnknown;
  unsigned char size = 0;  // bytes of its folded form (none when it folds away)
  char folded[4] = {};
};

constexpr std::size_t kKeptBuffer = 256 * 1024;
constexpr char32_t kLastCodePoint = 0x10FFFF;
// ASCII characters whose class differs from the default table (letters and
// digits) that the block path compares one by one; more go the byte path.
constexpr std::size_t kMaxChanged = 8;

struct Instance {
  const Builtin* builtin = nullptr;
  Fts5Tokenizer* inner = nullptr;  // SQLite's own, with the same options
  bool modelled = false;           // false: every text goes to inner
  char probe_char = 0;             // an ASCII token character
  // Each byte as the word loop reads it: 0 for an ASCII separator, an ASCII
  // token character lowered, any byte of a non-ASCII character as itself.
  unsigned char byte_fold[256] = {};
  unsigned char lower[256] = {};
  // For the block path: the ASCII characters the options made token
  // characters beyond letters and digits, and the letters and digits they made
  // separators.
  bool blocks = false;
  unsigned char extra_token[kMaxChanged] = {};
  unsigned char extra_separator[kMaxChanged] = {};
  std::size_t extra_tokens = 0;
  std::size_t extra_separators = 0;
  std::vector<char> folded;                      // the current token
  std::vector<char> lowered;                     // the block path's lowered text
  CodePoint two_bytes[0x800];                    // below U+0800, by code point
  std::unordered_map<char32_t, CodePoint> more;  // the others met so far
};

bool same_name(const char* a, const char* b) { return sqlite3_stricmp(a, b) == 0; }

int create(void* user, const char** args, int count, Fts5Tokenizer** out) {
  const auto* builtin = static_cast<const Builtin*>(user);
  auto* inst = new (std::nothrow) Instance;
  if (inst == nullptr) return SQLITE_NOMEM;
  inst->builtin = builtin;
  // SQLite's own checks the options and answers their errors.
  const int rc = builtin->methods.xCreate(builtin->user, args, count, &inst->inner);
  if (rc != SQLITE_OK) {
    delete inst;
    return rc;
  }
  // The table of ASCII token characters as unicode61 builds it with its
  // default categories; any other categories are left to it entirely.
  bool token_char[128] = {};
  for (int c = '0'; c <= '9'; ++c) token_char[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) token_char[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) token_char[c] = true;
  bool modelled = count % 2 == 0;
  for (int i = 0; modelled && i + 1 < count; i += 2) {
    const char* key = args[i];
    const char* value = args[i + 1];
    if (same_name(key, "tokenchars") || same_name(key, "separators")) {
      const bool token = same_name(key, "tokenchars");
      for (const char* p = value; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 128) token_char[c] = token;
      }
    } else if (!same_name(key, "remove_diacritics")) {
      modelled = false;  // categories, or an option of a later SQLite
    }
  }
  for (int c = 0; c < 256; ++c) {
    inst->lower[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    inst->byte_fold[c] = c >= 128 ? static_cast<unsigned char>(c) : token_char[c] ? inst->lower[c] : 0;
  }
  for (int c = 'a'; c <= 'z' && inst->probe_char == 0; ++c)
    if (token_char[c]) inst->probe_char = static_cast<char>(c);
  for (int c = '0'; c <= '9' && inst->probe_char == 0; ++c)
    if (token_char[c]) inst->probe_char = static_cast<char>(c);
  inst->modelled = modelled && inst->probe_char != 0;
  bool changed_fit = true;
  for (int c = 0; c < 128; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (token_char[c] == alnum) continue;
    std::size_t& n = token_char[c] ? inst->extra_tokens : inst->extra_separators;
    if (n == kMaxChanged) {
      changed_fit = false;
      break;
    }
    (token_char[c] ? inst->extra_token : inst->extra_separator)[n++] = static_cast<unsigned char>(c);
  }
#if defined(PM_TOKENIZER_BLOCKS)
  inst->blocks = inst->modelled && changed_fit;
#else
  (void)changed_fit;
#endif
  *out = reinterpret_cast<Fts5Tokenizer*>(inst);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* tok) {
  auto* inst = reinterpret_cast<Instance*>(tok);
  if (inst == nullptr) return;
  inst->builtin->methods.xDelete(inst->inner);
  delete inst;
}

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// Forwards the tokens of a word cut by SQLite's own, its offsets moved from
// the word's start to the text's.
struct Shifted {
  void* ctx;
  TokenFn token;
  int offset;
};

int shifted_token(void* p, int flags, const char* token, int size, int start, int end) {
  const auto* s = static_cast<const Shifted*>(p);
  return s->token(s->ctx, flags, token, size, start + s->offset, end + s->offset);
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

int collect(void* out, int, const char* token, int size, int, int) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(token, static_cast<std::size_t>(size));
  return SQLITE_OK;
}

// Asks SQLite's own tokenizer how the code point c acts: alone it is a
// token (it starts one), or between two token characters it joins them (it
// continues one) or parts them (it separates).
CodePoint probe(const Instance& inst, char32_t c) {
  CodePoint cp;
  cp.act = CodePoint::kUnmodelled;
  const auto cut = [&](const std::string& text, std::vector<std::string>& tokens) {
    return inst.builtin->methods.xTokenize(inst.inner, &tokens, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                           static_cast<int>(text.size()), &collect) == SQLITE_OK;
  };
  const auto keep = [&](CodePoint::Act act, const std::string& folded) {
    if (folded.size() > sizeof cp.folded) return;
    cp.act = act;
    cp.size = static_cast<unsigned char>(folded.size());
    std::memcpy(cp.folded, folded.data(), folded.size());
  };
  const std::string alone = utf8(c);
  std::vector<std::string> tokens;
  if (!cut(alone, tokens)) return cp;
  if (tokens.size() == 1) {
    keep(CodePoint::kStarts, tokens[0]);
    return cp;
  }
  if (!tokens.empty()) return cp;
  const std::string x(1, inst.probe_char);
  if (!cut(x + alone + x, tokens)) return cp;
  if (tokens.size() == 2 && tokens[0] == x && tokens[1] == x) {
    keep(CodePoint::kSeparates, {});
  } else if (tokens.size() == 1 && tokens[0].size() >= 2 && tokens[0].front() == x[0] && tokens[0].back() == x[0]) {
    keep(CodePoint::kContinues, tokens[0].substr(1, tokens[0].size() - 2));
  }
  return cp;
}

const CodePoint& act_of(Instance& inst, char32_t c) {
  CodePoint* cp;
  if (c < 0x800) {
    cp = &inst.two_bytes[c];
  } else {
    cp = &inst.more[c];
  }
  if (cp->act == CodePoint::kUnknown) *cp = probe(inst, c);
  return *cp;
}

// Decodes the character at p as unicode61 does (SQLite's READ_UTF8): a lead
// byte takes every continuation byte after it, and what is no character
// becomes U+FFFD; a stray continuation byte stands for itself.
char32_t read_utf8_any(const unsigned char*& p, const unsigned char* end) {
  std::uint32_t c = *p++;
  if (c >= 0xC0) {
    if (c < 0xE0) {
      c &= 0x1F;
    } else if (c < 0xF0) {
      c &= 0x0F;
    } else if (c < 0xF8) {
      c &= 0x07;
    } else if (c < 0xFC) {
      c &= 0x03;
    } else if (c < 0xFE) {
      c &= 0x01;
    } else {
      c = 0;
    }
    while (p < end && (*p & 0xC0) == 0x80) c = (c << 6) + (0x3F & *p++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

// The same, with the common case first: a two-byte character (never below
// U+0080 from a lead byte of C2 or more) whose continuation byte is not
// followed by another one.
inline char32_t read_utf8(const unsigned char*& p, const unsigned char* end) {
  const unsigned lead = *p;
  if (lead >= 0xC2 && lead < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80 && (end - p == 2 || (p[2] & 0xC0) != 0x80)) {
    const char32_t c = ((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    p += 2;
    return c;
  }
  return read_utf8_any(p, end);
}

// Cuts the word [start, end) of text, which holds non-ASCII characters, as
// unicode61 would; out has room for its folded tokens.
int cut_word(Instance& inst, void* ctx, int flags, const char* text, int start, int end, char* out, TokenFn token) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // Every code point must be known first: no token is given before the word
  // is known to be cut here.
  for (const unsigned char* p = bytes + start; p < bytes + end;) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const char32_t c = read_utf8(p, bytes + end);
    if (c > kLastCodePoint || act_of(inst, c).act == CodePoint::kUnmodelled) {
      Shifted shifted{ctx, token, start};
      return inst.builtin->methods.xTokenize(inst.inner, &shifted, flags, text + start, end - start, shifted_token);
    }
  }
  bool in_token = false;
  int first = 0;  // where the current token starts
  int last = 0;   // where its last character ends
  char* o = out;
  for (const unsigned char* p = bytes + start; p < bytes + end;) {
    const int at = static_cast<int>(p - bytes);
    if (*p < 0x80) {  // never a separator inside a word
      if (!in_token) {
        in_token = true;
        first = at;
        o = out;
      }
      *o++ = static_cast<char>(inst.lower[*p++]);
      last = at + 1;
      continue;
    }
    const CodePoint& cp = act_of(inst, read_utf8(p, bytes + end));
    const int after = static_cast<int>(p - bytes);
    if (cp.act == CodePoint::kStarts || (cp.act == CodePoint::kContinues && in_token)) {
      if (!in_token) {
        in_token = true;
        first = at;
        o = out;
      }
      std::memcpy(o, cp.folded, cp.size);
      o += cp.size;
      last = after;
    } else if (cp.act == CodePoint::kSeparates && in_token) {
      in_token = false;
      if (const int rc = token(ctx, 0, out, static_cast<int>(o - out), first, last); rc != SQLITE_OK) return rc;
    }
  }
  if (in_token) return token(ctx, 0, out, static_cast<int>(o - out), first, last);
  return SQLITE_OK;
}

#if defined(PM_TOKENIZER_BLOCKS)

// x's bytes within [lo, hi], as a byte mask.
inline __m128i in_range(__m128i x, unsigned char lo, unsigned char hi) {
  const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo)));
  return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(static_cast<char>(hi - lo))), t);
}

// The changed characters the block path compares without a loop when they
// fit (the index's options have four token characters added, none removed).
constexpr std::size_t kFixedTokens = 4;
constexpr std::size_t kFixedSeparators = 2;

// The block path of tokenize: the same tokens, folded forms and offsets.
template <bool kFixed>
int tokenize_blocks(Instance& inst, void* ctx, int flags, const char* text, int size, TokenFn token) {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
  const auto n = static_cast<std::size_t>(size);
  // The lowered copy has room for a last block padded with separators.
  const std::size_t room = (n + 63) & ~std::size_t{63};
  if (inst.lowered.size() < room) inst.lowered.resize(room);
  auto* const low = reinterpret_cast<unsigned char*>(inst.lowered.data());
  // The changed characters, compared in full (kFixed: padded to kFixedTokens
  // and kFixedSeparators with characters that change nothing).
  __m128i extra_token[kMaxChanged] = {};
  __m128i extra_separator[kMaxChanged] = {};
  std::size_t tokens = inst.extra_tokens;
  std::size_t separators = inst.extra_separators;
  for (std::size_t i = 0; i < tokens; ++i) extra_token[i] = _mm_set1_epi8(static_cast<char>(inst.extra_token[i]));
  for (std::size_t i = 0; i < separators; ++i)
    extra_separator[i] = _mm_set1_epi8(static_cast<char>(inst.extra_separator[i]));
  if constexpr (kFixed) {
    // A digit is a token character unless it is among the separators, which
    // are removed after; NUL never is one.
    for (; tokens < kFixedTokens; ++tokens) extra_token[tokens] = _mm_set1_epi8('0');
    for (; separators < kFixedSeparators; ++separators) extra_separator[separators] = _mm_setzero_si128();
  }
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i t0 = extra_token[0], t1 = extra_token[1], t2 = extra_token[2], t3 = extra_token[3];
  const __m128i s0 = extra_separator[0], s1 = extra_separator[1];

  // A word found: handed over from the lowered copy when all ASCII, else cut
  // character by character.
  const auto word = [&](std::size_t start, std::size_t end, bool non_ascii) -> int {
    if (!non_ascii)
      return token(ctx, 0, reinterpret_cast<const char*>(low + start), static_cast<int>(end - start),
                   static_cast<int>(start), static_cast<int>(end));
    const std::size_t need = (end - start) * 4;
    if (inst.folded.size() < need) inst.folded.resize(need);
    return cut_word(inst, ctx, flags, text, static_cast<int>(start), static_cast<int>(end), inst.folded.data(), token);
  };

  bool in_word = false;
  bool word_non_ascii = false;
  std::size_t word_start = 0;
  unsigned char last[64];
  for (std::size_t base = 0; base < n; base += 64) {
    const unsigned char* src = bytes + base;
    if (n - base < 64) {
      // NUL is never a token character: the padding ends the last word.
      std::memset(last, 0, sizeof last);
      std::memcpy(last, src, n - base);
      src = last;
    }
    std::uint64_t is_token = 0;
    std::uint64_t is_high = 0;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k));
      const __m128i high = _mm_cmplt_epi8(x, _mm_setzero_si128());
      __m128i tok = _mm_or_si128(_mm_or_si128(high, in_range(x, '0', '9')),
                                 in_range(_mm_or_si128(x, case_bit), 'a', 'z'));
      if constexpr (kFixed) {
        static_assert(kFixedTokens == 4 && kFixedSeparators == 2);
        tok = _mm_or_si128(tok, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, t0), _mm_cmpeq_epi8(x, t1)),
                                             _mm_or_si128(_mm_cmpeq_epi8(x, t2), _mm_cmpeq_epi8(x, t3))));
        tok = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(x, s0), _mm_cmpeq_epi8(x, s1)), tok);
      } else {
        for (std::size_t i = 0; i < tokens; ++i) tok = _mm_or_si128(tok, _mm_cmpeq_epi8(x, extra_token[i]));
        for (std::size_t i = 0; i < separators; ++i)
          tok = _mm_andnot_si128(_mm_cmpeq_epi8(x, extra_separator[i]), tok);
      }
      const __m128i lowered = _mm_add_epi8(x, _mm_and_si128(in_range(x, 'A', 'Z'), case_bit));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(low + base + 16 * static_cast<std::size_t>(k)), lowered);
      is_token |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(tok))) << (16 * k);
      is_high |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(high))) << (16 * k);
    }
    // A word carried over from the block before ends where this one starts
    // with a separator.
    if (in_word && (is_token & 1) == 0) {
      if (const int rc = word(word_start, base, word_non_ascii); rc != SQLITE_OK) return rc;
      in_word = false;
    }
    // The first and the last character of each word in the block; a word that
    // runs on into the next block has no last one here.
    std::uint64_t starts = is_token & ~((is_token << 1) | (in_word ? 1u : 0u));
    std::uint64_t ends = is_token & ~(is_token >> 1) & ~(std::uint64_t{1} << 63);
    // The non-ASCII bytes of bits [first, last].
    const auto any_high = [is_high](unsigned first, unsigned last) {
      return ((is_high >> first) & ((std::uint64_t{2} << (last - first)) - 1)) != 0;
    };
    if (in_word) {
      if (ends == 0) {  // the word goes on through the whole block
        word_non_ascii = word_non_ascii || is_high != 0;
        continue;
      }
      const auto e = static_cast<unsigned>(__builtin_ctzll(ends));
      ends &= ends - 1;
      word_non_ascii = word_non_ascii || (is_high != 0 && any_high(0, e));
      if (const int rc = word(word_start, base + e + 1, word_non_ascii); rc != SQLITE_OK) return rc;
      in_word = false;
    }
    while (starts != 0) {
      const auto b = static_cast<unsigned>(__builtin_ctzll(starts));
      starts &= starts - 1;
      if (ends == 0) {  // the last word goes on into the next block
        in_word = true;
        word_start = base + b;
        word_non_ascii = (is_high >> b) != 0;
        break;
      }
      const auto e = static_cast<unsigned>(__builtin_ctzll(ends));
      ends &= ends - 1;
      if (const int rc = word(base + b, base + e + 1, is_high != 0 && any_high(b, e)); rc != SQLITE_OK) return rc;
    }
  }
  if (in_word) {
    if (const int rc = word(word_start, n, word_non_ascii); rc != SQLITE_OK) return rc;
  }
  // A long text's buffers are not kept for the next ones.
  if (inst.lowered.size() > kKeptBuffer) std::vector<char>().swap(inst.lowered);
  if (inst.folded.size() > kKeptBuffer) std::vector<char>().swap(inst.folded);
  return SQLITE_OK;
}

#endif

int tokenize(Fts5Tokenizer* tok, void* ctx, int flags, const char* text, int size, TokenFn token) {
  auto* inst = reinterpret_cast<Instance*>(tok);
  if (!inst->modelled) return inst->builtin->methods.xTokenize(inst->inner, ctx, flags, text, size, token);
#if defined(PM_TOKENIZER_BLOCKS)
  if (inst->blocks) {
    return inst->extra_tokens <= kFixedTokens && inst->extra_separators <= kFixedSeparators
               ? tokenize_blocks<true>(*inst, ctx, flags, text, size, token)
               : tokenize_blocks<false>(*inst, ctx, flags, text, size, token);
  }
#endif
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = bytes + size;
  const unsigned char* const byte_fold = inst->byte_fold;
  // A character folds to at most 4 bytes and takes at least one.
  const std::size_t room = static_cast<std::size_t>(size) * 4;
  if (inst->folded.size() < room) inst->folded.resize(room);
  auto* const out = reinterpret_cast<unsigned char*>(inst->folded.data());
  const unsigned char* p = bytes;
  for (;;) {
    while (p < end && byte_fold[*p] == 0) ++p;
    if (p >= end) break;
    // The word runs to the next ASCII separator; it is folded on the way, in
    // case it is all ASCII.
    const unsigned char* const word = p;
    unsigned char* o = out;
    unsigned char seen = 0;
    do {
      const unsigned char f = byte_fold[*p];
      if (f == 0) break;
      seen |= f;
      *o++ = f;
      ++p;
    } while (p < end);
    const int start = static_cast<int>(word - bytes);
    const int at = static_cast<int>(p - bytes);
    const int rc = seen < 0x80 ? token(ctx, 0, reinterpret_cast<const char*>(out), at - start, start, at)
                               : cut_word(*inst, ctx, flags, text, start, at, reinterpret_cast<char*>(out), token);
    if (rc != SQLITE_OK) return rc;
  }
  // A long text's buffer is not kept for the next ones.
  if (inst->folded.size() > kKeptBuffer) std::vector<char>().swap(inst->folded);
  return SQLITE_OK;
}

void free_builtin(void* user) { delete static_cast<Builtin*>(user); }

}  // namespace

R<void> register_fast_tokenizer(sqlite3* db, fts5_api* fts5) {
  auto builtin = std::make_unique<Builtin>();
  if (fts5->xFindTokenizer(fts5, kName, &builtin->user, &builtin->methods) != SQLITE_OK)
    return util::err(std::string("FTS5 has no unicode61 tokenizer"));
  if (builtin->methods.xCreate == &create) return util::ok_void;  // registered already
  // The newest tokenizer of a name is the one FTS5 finds; the table's index,
  // opened after this, uses it.
  Builtin* user = builtin.release();
  fts5_tokenizer methods{&create, &destroy, &tokenize};
  const int rc = fts5->xCreateTokenizer(fts5, kName, user, &methods, &free_builtin);
  if (rc != SQLITE_OK) {
    delete user;
    return util::err(sqlite_text(db, rc));
  }
  return util::ok_void;
}

}  // namespace mail_v2::db::internal

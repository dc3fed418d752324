// JSON text writing for the audit log: a validating minifier.
#include "audit/json_lines.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/json_text.h"

namespace quar_audit {

namespace {

// Checks one JSON text in a single pass and, when given an output string, copies its tokens there
// without the whitespace between them. json_minify() and json_check() each build a Minifier and
// call run() once; they differ in whether it gets an output. The loop takes one value, then closes
// whatever that value completed, keeping the open containers on an explicit stack instead of
// recursing. The parse functions share pos_, and each leaves it just past what it accepted. A
// failed run can leave a partial copy behind, which json_minify() cuts off again.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// One object serves one run, since nothing resets pos_ or spaced_. It holds pointers to the text
// and the output, so both must outlive it; the text needs no NUL, as each read is checked against
// len_.
class Minifier {
 public:
  // out: where the compact form goes; nullptr only checks.
  Minifier(const char *text, size_t len, std::string *out) : s_(text), len_(len), out_(out) {}

  // After a successful run: whether the text had whitespace between its
  // tokens (its compact form is then shorter than the text).
  bool spaced() const { return spaced_; }

  // With [1, {}] the first turn pushes '[', the second takes 1 and its comma, and the third takes
  // the empty object, pops '[' and finds the end of the text. The output is [1,{}].
  bool run()
  {
    std::string stack;  // '{' or '[' per open container
    skip_ws();
    // Each turn parses one value, then closes what it completes.
    for (;;) {
      // Reached by empty or blank text, and by text that stops where a value is due, such as after
      // a comma or a colon.
      if (pos_ >= len_)
        return false;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        const Opened opened = open_container(c, stack);
        if (opened == Opened::failed)
          return false;
        if (opened == Opened::entered)
          continue;  // the first member's value, or the first element
      } else if (!scalar(c)) {
        return false;
      }
      const Closed closed = close_completed(stack);
      if (closed != Closed::next_value)
        return closed == Closed::whole_text;
    }
  }

 private:
  enum class Opened { failed, entered, empty };
  enum class Closed { failed, next_value, whole_text };

  // '{' or '[': entered (its first value follows), or empty and complete.
  Opened open_container(char c, std::string &stack)
  {
    const char close = c == '{' ? '}' : ']';
    // The stack counts the containers already open: with 2048 of them the next one is refused,
    // even if it is empty.
    if (stack.size() >= kJsonMaxDepth)  // this container would be one too deep
      return Opened::failed;
    put(c);
    ++pos_;
    skip_ws();
    // An empty container never goes on the stack, so the caller treats it like a scalar that has
    // just been completed.
    if (pos_ < len_ && s_[pos_] == close) {
      put(close);
      ++pos_;
      return Opened::empty;
    }
    stack += c;
    if (c == '{' && !member_key())
      return Opened::failed;
    return Opened::entered;
  }

  bool scalar(char c)
  {
    if (c == '"')
      return string();
    if (c == '-' || is_digit(c))
      return number();
    return literal();
  }

  // A value is complete: close containers, or move to the next item.
  Closed close_completed(std::string &stack)
  {
    for (;;) {
      skip_ws();
      // With nothing open the top value is finished, and only the end of the text may follow: 1 2
      // fails here at the 2.
      if (stack.empty())
        return pos_ == len_ ? Closed::whole_text : Closed::failed;
      if (pos_ >= len_)
        return Closed::failed;
      const char top = stack.back();
      const char d = s_[pos_];
      if (d == ',') {
        put(',');
        ++pos_;
        skip_ws();
        if (top == '{' && !member_key())
          return Closed::failed;
        // A trailing comma is caught by what must follow it: in [1,] the loop finds ']' where a
        // value should start and literal() refuses it, while in an object member_key() finds no
        // quote.
        return Closed::next_value;
      }
      if (d != (top == '{' ? '}' : ']'))
        return Closed::failed;
      put(d);
      ++pos_;
      stack.pop_back();
    }
  }

  void skip_ws()
  {
    const size_t from = pos_;
    while (pos_ < len_ && is_ws(s_[pos_]))
      ++pos_;
    // Whitespace before the first token and after the last one counts too, because run() and
    // close_completed() skip it through here.
    spaced_ |= pos_ != from;
  }

  void put(char c)
  {
    if (out_)
      *out_ += c;
  }
  void put(const char *text, size_t n)
  {
    if (out_)
      out_->append(text, n);
  }

  // "key" : (leaves pos_ at the value)
  bool member_key()
  {
    if (pos_ >= len_ || s_[pos_] != '"' || !string())
      return false;
    skip_ws();
    if (pos_ >= len_ || s_[pos_] != ':')
      return false;
    put(':');
    ++pos_;
    skip_ws();
    return true;
  }

  // Four hex digits at p, or -1.
  long hex4(size_t p) const
  {
    if (p + 4 > len_)
      return -1;
    long v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int h = hex_value(s_[p + i]);
      if (h < 0)
        return -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool string()
  {
    const size_t start = pos_++;
    const auto *u = reinterpret_cast<const unsigned char *>(s_);
    while (pos_ < len_) {
      const unsigned char c = u[pos_];
      if (quar_core::kJsonPlain.plain[c] || c == 0x7f) {
        ++pos_;
      } else if (c == '"') {
        ++pos_;
        // The string is copied as it was written, quotes and escapes included; nothing is decoded
        // or escaped anew.
        put(s_ + start, pos_ - start);
        return true;
      } else if (c == '\\') {
        if (pos_ + 1 >= len_)
          return false;
        const char e = s_[pos_ + 1];
        if (e == 'u') {
          long cp = hex4(pos_ + 2);
          if (cp <= 0)  // malformed, or \u0000
            return false;
          pos_ += 6;
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= len_ || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return false;
            long low = hex4(pos_ + 2);
            // hex4() gives -1 for malformed digits, which is below 0xDC00, so this refuses them as
            // well.
            if (low < 0xDC00 || low > 0xDFFF)
              return false;
            pos_ += 6;
          }
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          pos_ += 2;
        } else {
          return false;
        }
      } else if (c < 0x20) {
        return false;
      } else {
        size_t bad = 0;
        size_t n = quar_core::utf8_sequence(u + pos_, len_ - pos_, &bad);
        if (n == 0)
          return false;
        pos_ += n;
      }
    }
    return false;
  }

  bool number()
  {
    const size_t start = pos_;
    if (s_[pos_] == '-')
      ++pos_;
    if (pos_ >= len_)
      return false;
    if (s_[pos_] == '0') {
      // A leading zero ends the integer part: in 01 the number stops after the 0, and
      // close_completed() then refuses the 1.
      ++pos_;
    } else if (is_digit(s_[pos_])) {
      while (pos_ < len_ && is_digit(s_[pos_]))
        ++pos_;
    } else {
      return false;
    }
    const size_t int_digits = pos_ - start - (s_[start] == '-' ? 1 : 0);
    bool integer = true, exponent = false;
    if (pos_ < len_ && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (pos_ >= len_ || !is_digit(s_[pos_]))
        return false;
      while (pos_ < len_ && is_digit(s_[pos_]))
        ++pos_;
    }
    if (pos_ < len_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      exponent = true;
      ++pos_;
      if (pos_ < len_ && (s_[pos_] == '+' || s_[pos_] == '-'))
        ++pos_;
      if (pos_ >= len_ || !is_digit(s_[pos_]))
        return false;
      while (pos_ < len_ && is_digit(s_[pos_]))
        ++pos_;
    }
    const size_t n = pos_ - start;
    // Range checks, only where a value can be out of range.
    if ((integer && int_digits > 18) || (!integer && (exponent || n > 300))) {
      // The copy supplies the NUL at which strtoll and strtod stop. Integers of up to 18 digits
      // skip this because the 64-bit limits have 19, and plain decimals of up to 300 characters
      // skip it because they stay below 1e300.
      std::string copy(s_ + start, n);
      errno = 0;
      if (integer) {
        (void)std::strtoll(copy.c_str(), nullptr, 10);
        if (errno == ERANGE)
          return false;
      } else {
        double v = std::strtod(copy.c_str(), nullptr);
        // ERANGE can also report underflow, so the infinity test is needed: 1e999 is refused,
        // while 1e-999 passes.
        if (errno == ERANGE && std::isinf(v))
          return false;
      }
    }
    put(s_ + start, n);
    return true;
  }

  bool literal()
  {
    static const char *const kWords[] = {"true", "false", "null"};
    for (const char *word : kWords) {
      size_t n = std::strlen(word);
      // The length is compared first so that memcmp stays inside the text. Letters after the word,
      // as in truex, are refused by close_completed().
      if (len_ - pos_ >= n && std::memcmp(s_ + pos_, word, n) == 0) {
        put(word, n);
        pos_ += n;
        return true;
      }
    }
    return false;
  }

  const char *s_;
  size_t len_;
  size_t pos_ = 0;
  std::string *out_;
  bool spaced_ = false;
};

} // namespace

bool json_minify(const char *text, size_t len, std::string &out)
{
  if (!text)
    return false;
  const size_t mark = out.size();
  Minifier minifier(text, len, &out);
  if (minifier.run())
    return true;
  // Only what this run appended is removed; what out held before stays.
  out.resize(mark);
  return false;
}

bool json_check(const char *text, size_t len, bool *compact)
{
  if (!text)
    return false;
  Minifier checker(text, len, nullptr);
  if (!checker.run())
    return false;
  if (compact)
    *compact = !checker.spaced();
  return true;
}

} // namespace quar_audit

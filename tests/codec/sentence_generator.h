// Generated and mutated "$RATTM" and "$RAGLL" texts for the differential
// test of the parsers: every field spelled in the ways a scan treats
// differently (plain, signed, white space, exponents, hexadecimal, words,
// too many digits, empty, cut), then bytes flipped, inserted, removed or
// cut at random. Deterministic for a given seed.
#ifndef CODEC_SENTENCE_GENERATOR_H
#define CODEC_SENTENCE_GENERATOR_H

#include <cstdint>
#include <random>
#include <string>

namespace codec_test {

// Builds random text for parser tests from one seeded 64-bit engine. next() chooses one of two
// sentence builders, which join fields from the helpers below with commas; the result may then be
// damaged and may get a checksum-like tail. The helpers share rng_, so adding, dropping or moving
// a single draw changes the texts that follow it for the same seed.
class SentenceGenerator {
 public:
  explicit SentenceGenerator(uint64_t seed) : rng_(seed) {}

  // One text, NUL-free.
  std::string next()
  {
    std::string s = pick(2) == 0 ? rattm() : ragll();
    // Half of the texts stay as built; the others take one to four mutations, since pick(4) gives
    // 0 to 3.
    const int mutations = pick(2) == 0 ? 0 : 1 + pick(4);
    for (int i = 0; i < mutations; ++i)
      mutate(&s);
    // The tail goes on after the mutations, so its star and CR LF stay whole. Its digits are
    // drawn, not computed from the text, and match the XOR by chance at most.
    if (pick(3) == 0)
      s += "*" + hex2() + "\r\n";
    return s;
  }

 private:
  // Gives 0 to n - 1. n must be positive: zero would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::string digits(int n)
  {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += static_cast<char>('0' + pick(10));
    return out;
  }

  std::string hex2()
  {
    // The table holds 22 characters, so pick(22) cannot reach the terminating NUL.
    static const char kHex[] = "0123456789ABCDEFabcdef";
    return {kHex[pick(22)], kHex[pick(22)]};
  }

  std::string space()
  {
    static const char kSpace[] = " \t\n\v\f\r";
    std::string out;
    for (int n = pick(3); n > 0; --n)
      out += kSpace[pick(6)];
    return out;
  }

  std::string sign()
  {
    switch (pick(6)) {
      case 0: return "-";
      case 1: return "+";
      default: return "";
    }
  }

  // A word as the scan of a real number may meet it, in mixed case.
  std::string word()
  {
    // Spellings strtod takes whole stand beside prefixes and overlong forms, where it stops early
    // or reads nothing. pick(13) must follow the length of this table.
    static const char *const kWords[] = {"nan", "inf", "infinity", "in", "na", "infin", "infinit", "nan(12)",
                                         "nanx", "infx", "i", "n", "infinityx"};
    std::string w = kWords[pick(13)];
    for (char &c : w)
      if (pick(3) == 0 && c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    return w;
  }

  // The letter must be lower case for the shift to upper case to work. Sign and digits may both be
  // empty, so "12e" and "12e+" occur, where strtod reads 12 and leaves the rest.
  std::string exponent(char letter)
  {
    std::string out(1, pick(2) ? letter : static_cast<char>(letter - 'a' + 'A'));
    out += sign();
    out += digits(pick(4));
    return out;
  }

  std::string real()
  {
    switch (pick(14)) {
      case 0: return "";
      case 1: return space() + sign() + word();
      case 2: {  // hexadecimal
        std::string h = sign() + "0" + (pick(2) ? "x" : "X");
        static const char kHex[] = "0123456789abcdefABCDEF";
        for (int n = pick(5); n > 0; --n)
          h += kHex[pick(22)];
        if (pick(2))
          h += ".";
        for (int n = pick(3); n > 0; --n)
          h += kHex[pick(22)];
        if (pick(2))
          h += exponent('p');
        return h;
      }
      // 16 to 35 digits before the point: a double is exact for all integers just up to 2^53,
      // which has 16 digits, so rounding counts here.
      case 3: return sign() + digits(16 + pick(20)) + (pick(2) ? "." + digits(pick(25)) : "");
      case 4: return sign() + "." + digits(pick(4));
      case 5: return sign() + digits(1 + pick(3)) + "." + digits(pick(4)) + "." + digits(pick(2));
      case 6: return sign() + digits(1 + pick(4)) + (pick(2) ? "." + digits(pick(4)) : "") + exponent('e');
      case 7: return space() + sign() + digits(1 + pick(5)) + "." + digits(pick(6));
      // With no digits after the zero this gives "0x3", a hexadecimal number; with some it gives
      // "012x3", which ends at the x.
      case 8: return sign() + "0" + digits(pick(3)) + "x" + digits(pick(2));
      case 9: return sign();
      default: return sign() + digits(1 + pick(5)) + (pick(4) ? "." + digits(pick(8)) : "");
    }
  }

  std::string integer()
  {
    switch (pick(8)) {
      case 0: return "";
      case 1: return space() + sign() + digits(1 + pick(4));
      // 17 to 22 digits lie on both sides of the largest int64_t, which has 19.
      case 2: return sign() + digits(17 + pick(6));
      case 3: return sign();
      case 4: return digits(1 + pick(3)) + (pick(2) ? ".5" : "x1");
      default: return digits(1 + pick(4));
    }
  }

  std::string letter()
  {
    static const char kLetters[] = "NKSLTQAV ,.-";
    // The table includes a comma, which adds a field and shifts the ones behind it.
    return pick(10) == 0 ? "" : std::string(1, kLetters[pick(12)]);
  }

  std::string time_text()
  {
    switch (pick(9)) {
      case 0: return "";
      case 1: return digits(pick(6));
      case 2: return digits(6) + "." + digits(10 + pick(10));
      case 3: return space() + sign() + digits(6 + pick(3));
      // The leading number has no zero padding, so 7 gives five digits such as "71530", and it can
      // run up to 29.
      case 4: return std::to_string(pick(30)) + digits(4) + (pick(2) ? "." + digits(2) : "");
      case 5: return digits(20 + pick(5));
      default: {
        char text[16];
        snprintf(text, sizeof text, "%02d%02d%02d", pick(25), pick(61), pick(61));
        return std::string(text) + (pick(2) ? "." + digits(1 + pick(3)) : "");
      }
    }
  }

  std::string coordinate()
  {
    switch (pick(10)) {
      case 0: return "";
      case 1: return digits(pick(3)) + "." + digits(pick(4));
      case 2: return space() + sign() + digits(4 + pick(2)) + "." + digits(pick(6));
      case 3: return digits(4) + "." + digits(3) + exponent('e');
      case 4: return digits(2) + "0x" + "." + digits(3);
      case 5: return digits(5 + pick(6)) + "." + digits(1 + pick(12));
      case 6: return digits(4);
      default: return digits(4 + pick(2)) + "." + digits(1 + pick(5));
    }
  }

  std::string rattm()
  {
    std::string s = pick(40) == 0 ? "$RATTX," : "$RATTM,";
    s += integer() + "," + real() + "," + real() + (pick(30) ? ",T," : ",R,") + real() + "," + real() +
         (pick(30) ? ",T," : ",M,") + real() + "," + real() + "," + letter() + ",," + letter() + ",," +
         time_text();
    // One text in four ends after the time; the others get a last field, which is empty half the
    // time.
    if (pick(4))
      s += "," + std::string(pick(2) ? "A" : "");
    return s;
  }

  std::string ragll()
  {
    std::string s = pick(40) == 0 ? "$RAGLX," : "$RAGLL,";
    s += coordinate() + "," + letter() + "," + coordinate() + "," + letter() + "," + time_text() + "," + letter();
    if (pick(4))
      s += ",A";
    return s;
  }

  void mutate(std::string *s)
  {
    static const char kBytes[] = ",.-+eEx0123456789 \t*TinfaNL\x80\xff";
    // An earlier cut at position 0 can leave nothing, and pick(0) below would divide by zero.
    if (s->empty()) {
      *s += kBytes[pick(sizeof kBytes - 1)];
      return;
    }
    const size_t at = static_cast<size_t>(pick(static_cast<int>(s->size())));
    switch (pick(5)) {
      case 0: (*s)[at] = kBytes[pick(sizeof kBytes - 1)]; break;
      case 1: s->insert(at, 1, kBytes[pick(sizeof kBytes - 1)]); break;
      case 2: s->erase(at, 1); break;
      case 3: s->resize(at); break;
      // Starting at 1 keeps NUL out of the text, as does leaving the terminator out of the kBytes
      // draws.
      default: (*s)[at] = static_cast<char>(1 + pick(255)); break;
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace codec_test

#endif  // CODEC_SENTENCE_GENERATOR_H

/*
 * Turns numbers, raw bytes and message templates into text. format_args walks a template and
 * renders each argument through render_plain or render_fixed, which pass numbers on to the
 * formatters above them as needed. printable first runs lossy_utf8 and relies on its well-formed
 * output to recognise two-byte control characters. Text arguments enter a message unchanged, so a
 * caller that wants control characters escaped has to call printable on them first.
 */
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace capsleuth {

std::string format_shortest(double value) {
  // Fixed notation without a precision is the shortest round-trip form.
  char buf[400];
  // The buffer holds every finite double in this form: the largest has 309 digits before the
  // point, and the smallest need fewer than 330 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

std::string format_fixed(double value, int digits) {
  char buf[400];
  // Value and precision share the buffer: 1e308 with 99 digits needs 309 + 1 + 99 = 409
  // characters, so the conversion fails and the result is "?".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

// Each pass derives a sequence length from the lead byte and its followers. A length of 0 means
// invalid: one replacement goes out and the scan moves on by a single byte, so the next byte gets
// its own chance to start a character.
std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // The bounds test comes first, so callers may ask about positions past the end.
  auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Leads C0 and C1 are left out of this range because they could only begin overlong forms.
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // Overlong forms (E0 80..9F) and surrogates (ED A0..BF) are invalid.
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (i + 1 < n && byte(i + 1) >= lo && byte(i + 1) <= hi) {
        len = cont(i + 2) ? 3 : 0;
        if (!len) {  // a valid but truncated prefix is one replacement
          out += REPLACEMENT;
          i += 2;
          continue;
        }
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      // After F0, a second byte below 90 would be overlong; after F4, one above 8F would go past
      // U+10FFFF.
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (i + 1 < n && byte(i + 1) >= lo && byte(i + 1) <= hi) {
        std::size_t k = i + 2;
        while (k < i + 4 && cont(k)) ++k;
        if (k == i + 4) {
          len = 4;
        } else {
          out += REPLACEMENT;
          // Resumes at the byte that broke the sequence: F0 9F 98 41 gives one replacement, and 41
          // is then read as "A".
          i = k;
          continue;
        }
      }
    }
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string printable(std::string_view bytes) {
  static constexpr std::string_view HEX = "0123456789abcdef";
  const std::string utf8 = lossy_utf8(bytes);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for c < 0x20
    // without this cast.
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
      const auto low = static_cast<unsigned char>(utf8[++i]);  // U+0080..U+009F
      out += "\\u00";
      out += HEX[low >> 4];
      out += HEX[low & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {
std::string render_plain(const FmtArg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          return format_shortest(v);
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return std::string(v);
        } else {
          return std::to_string(v);
        }
      },
      arg);
}

// Text ignores the precision. Integers go through double, so 7 with one digit gives "7.0", and
// values beyond 2^53 may be rounded.
std::string render_fixed(const FmtArg& arg, int digits) {
  return std::visit(
      [digits](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          return std::string(v);
        } else {
          return format_fixed(static_cast<double>(v), digits);
        }
      },
      arg);
}
}  // namespace

std::string format_args(std::string_view tmpl, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{') {
      const std::size_t close = tmpl.find('}', i);
      if (close == std::string_view::npos) {
        out += tmpl.substr(i);  // an unterminated brace: the rest as it stands
        break;
      }
      const std::string_view format_spec = tmpl.substr(i + 1, close - i - 1);
      int digits = -1;
      // Four or five characters mean one or two digits, as in ":.2f" and ":.12f", so stoi gets
      // digits only and at most 99.
      if (format_spec.size() >= 4 && format_spec.size() <= 5 && format_spec.starts_with(":.") &&
          format_spec.ends_with('f') &&
          std::all_of(format_spec.begin() + 2, format_spec.end() - 1,
                      [](char d) { return d >= '0' && d <= '9'; })) {
        digits = std::stoi(std::string(format_spec.substr(2, format_spec.size() - 3)));
      } else if (!format_spec.empty()) {
        out += tmpl.substr(i, close - i + 1);  // not a placeholder: kept as it stands
        // next is not advanced, so the argument stays available for the following placeholder.
        i = close;
        continue;
      }
      if (next < args.size()) {
        out += digits >= 0 ? render_fixed(args[next], digits) : render_plain(args[next]);
      } else {
        out += "{?}";
      }
      ++next;
      i = close;
    } else {
      // A lone '}' also ends up here and is copied.
      out += c;
    }
  }
  return out;
}

namespace detail {
void malformed_message_template(const char* why) {
  // Reached only at build time, from a constant evaluation that then fails.
  std::fprintf(stderr, "malformed message template: %s\n", why);
  std::abort();
}
}  // namespace detail

}  // namespace capsleuth

#pragma once
// Every message is written once: its head (blank lines or indentation, a tag,
// a label) and its rest. The head gives both forms, ASCII and styled, so no
// message spells them out side by side:
//   say(style, {.mark = Tag::Ok}, " {} file(s) deleted\n", count);
//     "[OK] 3 file(s) deleted" or a green "✓ 3 file(s) deleted"
//   say(style, {.lead = "\n", .label = "Creating file", .look = CYAN}, " {}: {}\n", n, path);
//     "Creating file" plain, or painted cyan

#include <optional>
#include <string_view>
#include <type_traits>

#include "core/text.h"
#include "ui/style.h"
#include "ui/tags.h"

namespace capsleuth {

/// How a message starts: `lead` as it stands, then the mark (the tag's ASCII
/// form, or its icon painted in the mark's look), then the label (painted in
/// `look` in the styled form), with a blank between mark and label; `after`
/// puts a tag's icon, unpainted, after the label in the styled form only.
struct Head {
  std::string_view lead{};
  std::optional<Mark> mark{};
  std::string_view label{};
  Look look{};
  std::optional<Tag> after{};
};

/// The message in the form the style asks for: the head, then `rest`.
std::string message_text(const OutputStyle& style, const Head& head, std::string_view rest);

/// Prints one message on stdout in the form the style asks for: the head,
/// then the rest, the same in both forms, its template checked when the
/// program is built.
template <class... Args>
void say(const OutputStyle& style, const Head& head, FormatString<std::type_identity_t<Args>...> rest,
         const Args&... args) {
  out(message_text(style, head, fmt<Args...>(rest, args...)));
}

}  // namespace capsleuth

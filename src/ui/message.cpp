/*
 * Joins the parts of a message in a fixed order: lead, mark, label, trailing icon, rest.
 */
#include "ui/message.h"

#include <string>

namespace capsleuth {

// No blank is added before `rest`, so it brings its own; without a label the mark gets none after
// it either.
std::string message_text(const OutputStyle& style, const Head& head, std::string_view rest) {
  std::string text(head.lead);
  if (head.mark) {
    const TagForm& form = tag_form(head.mark->tag);
    text += style.styled ? paint(form.icon, head.mark->look) : std::string(form.ascii);
    if (!head.label.empty()) text += ' ';
  }
  if (!head.label.empty()) text += style.styled ? paint(head.label, head.look) : std::string(head.label);
  if (head.after && style.styled) {
    text += ' ';
    text += tag_form(*head.after).icon;
  }
  text += rest;
  return text;
}

}  // namespace capsleuth

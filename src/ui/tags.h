#pragma once
// The tags that start messages: each one's ASCII form (--no-color,
// --ascii-only, output that is not a terminal), its icon in the styled form
// and the look the icon is painted in unless a message asks for another.
// Named by meaning: one ASCII tag may stand for several icons ("[T]" is the
// target file system's 🎯 and the report's 🔧).

#include <cstddef>
#include <string_view>

#include "ui/style.h"

namespace capsleuth {

enum class Tag {
  Ok,
  Warn,
  Arrow,
  Skull,
  Lost,  // blocks the drive did not give back or did not take
  Target,
  Tool,
  Figures,
  MaxMode,
  Locked,
  Progress,
  Search,
  Cross,
  Question,
  Alert,
  Fire,
  Bang,
  DoubleBang,
  Loop,
  TypeFound,
  RandomType,
  LostWritesType,
  FailingFlashType,
  ThumbsUp,
  Watch,
  No,
  Drive,
  StopSign,
  Trash,
  Police,
  Intact,
  Copy,
  Corrupted,
  Changed,
  Blank,
  Foreign,
  Unwritten,
  Integrity,      // a heading's icon only
  Advice,         // a heading's icon only
  DeviceHeading,  // a heading's icon only
  Saving,         // the device probe's steps, and the restore after it
  Writing,
  Reading,
  Confirming,
  Restoring,
  Fixing,  // the steps that make a fake drive usable
};

/// One tag's two forms and its own look.
struct TagForm {
  Tag tag;
  std::string_view ascii;
  std::string_view icon;
  Look look;
};

inline constexpr TagForm TAG_FORMS[] = {
    {Tag::Ok, "[OK]", "✓", GREEN},
    {Tag::Warn, "[!]", "⚠️", YELLOW},
    {Tag::Arrow, "->", "→", {}},
    {Tag::Skull, "[SKULL]", "💀", RED},
    {Tag::Lost, "[!]", "⛔", RED},
    {Tag::Target, "[T]", "🎯", CYAN},
    {Tag::Tool, "[T]", "🔧", YELLOW},
    {Tag::Figures, "[D]", "📊", CYAN},
    {Tag::MaxMode, "[S]", "⚡", GREEN},
    {Tag::Locked, "[L]", "🔒", BLUE},
    {Tag::Progress, "[C]", "📈", BLUE},
    {Tag::Search, "[?]", "🔍", CYAN},
    {Tag::Cross, "[X]", "❌", RED},
    {Tag::Question, "[?]", "❓", YELLOW},
    {Tag::Alert, "[ALERT]", "🚨", RED},
    {Tag::Fire, "[FIRE]", "🔥", BOLD | RED},
    {Tag::Bang, "!", "!", RED},
    {Tag::DoubleBang, "[!!]", "‼️", RED},
    {Tag::Loop, "[LOOP]", "↻", RED},
    {Tag::TypeFound, "[TYPE]", "🎯", MAGENTA},
    {Tag::RandomType, "[TYPE]", "🌀", YELLOW},
    {Tag::LostWritesType, "[TYPE]", "🕳️", MAGENTA},
    {Tag::FailingFlashType, "[TYPE]", "🩹", YELLOW},
    {Tag::ThumbsUp, "[+]", "👍", GREEN},
    {Tag::Watch, "[E]", "👀", YELLOW},
    {Tag::No, "[NO]", "🚫", RED},
    {Tag::Drive, "[DRIVE]", "💾", RED},
    {Tag::StopSign, "[STOP]", "🛑", BOLD | RED},
    {Tag::Trash, "[TRASH]", "🗑️", RED},
    {Tag::Police, "[POLICE]", "👮", RED},
    {Tag::Intact, "->", "✓", GREEN},
    {Tag::Copy, "[!]", "↻", RED},
    {Tag::Corrupted, "[!]", "✗", RED},
    {Tag::Changed, "[!]", "≈", YELLOW},
    {Tag::Blank, "[!]", "○", YELLOW},
    {Tag::Foreign, "[!]", "?", YELLOW},
    {Tag::Unwritten, "[!]", "⏹", RED},
    {Tag::Integrity, "", "🔬", {}},
    {Tag::Advice, "", "💡", {}},
    {Tag::DeviceHeading, "", "🔌", {}},
    {Tag::Saving, "[S]", "💾", CYAN},
    {Tag::Writing, "[W]", "✍️", CYAN},
    {Tag::Reading, "[R]", "📖", CYAN},
    {Tag::Confirming, "[C]", "🔎", CYAN},
    {Tag::Restoring, "[R]", "↩️", CYAN},
    {Tag::Fixing, "[F]", "🛠️", CYAN},
};

constexpr const TagForm& tag_form(Tag tag) { return TAG_FORMS[static_cast<std::size_t>(tag)]; }

static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(TAG_FORMS); ++i)
        if (static_cast<std::size_t>(TAG_FORMS[i].tag) != i) return false;
      return true;
    }(),
    "TAG_FORMS lists the tags in their order");

/// A tag as one message shows it: in its own look (a bare Tag converts), or in another.
struct Mark {
  Tag tag;
  Look look;
  constexpr Mark(Tag t) : tag(t), look(tag_form(t).look) {}
  constexpr Mark(Tag t, Look l) : tag(t), look(l) {}
};

}  // namespace capsleuth

#pragma once
// The speed plot of a run (--plot): one self-contained SVG 1.1 document with
// no scripts, no external references and only the generic sans-serif font.
//
// The chart: a title with the verdict and a subtitle with the target
// directory, the drive and the start date (UTC); the write and read speeds
// (MiB/s) against the position (GB of 10^9 bytes), a point at the middle of
// each speed sample; behind them, each read sample's stretch shaded by what
// its blocks came back as (intact, copies of other blocks, blank, changed or
// foreign, unreadable), the classes stacked by share, and the planned blocks
// never written after them; a dashed line at the estimated real capacity, or
// else at the first copy read back; a legend with an item a class shaded.
//
// The document stays small whatever the run's size: a series of more than
// 2000 samples is drawn one pixel column at a time, through the column's
// average and down to its slowest sample, so that every dip stays visible;
// the shading gathers samples into columns at least a pixel wide, and
// neighbouring columns that stack alike are drawn as one.

#include <string>
#include <string_view>

#include "results/run_record.h"

namespace capsleuth {

/// The SVG document of the run's speeds and damage. The same record always
/// gives the same text; all text from the record is shown as escaped UTF-8,
/// invalid bytes as U+FFFD.
std::string render_plot(const RunRecord& record);

/// Text for an XML text node or attribute: valid UTF-8, the markup characters
/// escaped, and what XML 1.0 forbids (control characters, U+FFFE, U+FFFF) shown as U+FFFD.
std::string xml_text(std::string_view bytes);

}  // namespace capsleuth

// Putting outside text into Markdown advice without letting it add markup.
#pragma once

#include <string>
#include <string_view>

namespace pexamo {

// `text` as a Markdown code span: between single backticks when it holds
// none (exactly "`text`"); otherwise between runs of backticks one longer than
// its longest run, padded with a blank on each side where the text starts or
// ends with a backtick, so that the span cannot be closed early and nothing in
// it becomes a link, emphasis or HTML.
std::string markdownCodeSpan(std::string_view text);

}  // namespace pexamo

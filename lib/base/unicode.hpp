#pragma once
// Character classes that text checks are written in, by code point. One table each, so that
// names, labels, logs and reports agree on what is hidden.
namespace tolvo::unicode {

// Unicode White_Space.
bool is_white_space(char32_t c);
// Category Cc: C0, U+007F and the C1 range.
bool is_control(char32_t c);
// Category Cf (format characters: zero-width, bidi controls, tags, ...).
bool is_format(char32_t c);
// Not shown by a renderer although they are not controls: C1, format characters, variation
// selectors, fillers and the tag and unassigned ignorable planes. Used where a text is judged
// by what a reader sees of it.
bool is_default_ignorable(char32_t c);

}  // namespace tolvo::unicode

// The two number texts used in messages and exported text: debug form and plain form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora {

// Shortest round-trip decimal with at least one fractional digit ("1.0");
// exponent form for non-zero magnitudes below 1e-4 or from 1e16 ("1e-5",
// "2.5e16"). Used for gate parameters and channel fields inside debug texts.
std::string format_debug_f64(double value);

// Shortest round-trip decimal without exponent; whole values without a
// fractional part ("2", "1.5", "-0.25", "NaN", "inf", "-inf").
std::string format_plain_f64(double value);

// Debug text of a UTF-8 string: in double quotes, with \0 \t \n \r \\ \" escaped
// and control, invisible, format, private-use and combining characters as \u{..}.
std::string format_debug_str(std::string_view text);
// The same form for one code point as a character literal in single quotes.
std::string format_debug_char(uint32_t code_point);

// A name echoed in a message, cut after 256 characters with "…" so a hostile
// identifier cannot flood the message; the cut never splits a UTF-8 sequence.
inline constexpr size_t kMaxEchoedChars = 256;
std::string clip_identifier(std::string_view name);

// Message templates: each "{}" of the template is replaced, in order, by the
// next argument; surplus placeholders stay as they are.
std::string fill_placeholders(std::string_view templ, std::initializer_list<std::string> args);

}  // namespace velmora

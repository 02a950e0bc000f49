// Results of the output-source query as the tests write them, and as GoogleTest prints them.
#pragma once

#include <cstdint>
#include <ostream>

#include "agent/output_source_query.h"

namespace vostrel {

// Found by GoogleTest through the argument's namespace: a failed comparison shows "normal (3)"
// or "no answer within 0 s (-5)" instead of the object's bytes.
inline void PrintTo(const OutputSourceResult& result, std::ostream* out) {
    *out << resultInWords(result, 0);
}

namespace fakes {

// A card's answer with this output source.
constexpr OutputSourceResult source(std::int32_t value) {
    return OutputSourceResult::answered(value);
}

// A card that does not answer within the wait.
constexpr OutputSourceResult kSilent = QueryFailure::NoAnswer;

}  // namespace fakes
}  // namespace vostrel

/*
 * Refuses a NaN or infinite probability total with a Value refusal whose message shows the total,
 * so no outcome is drawn from it.
 */
#include "velmora/core/refusal.h"

#include <cmath>

#include "velmora/core/format.h"

namespace velmora {

void require_finite_probability(double total) {
  if (std::isfinite(total)) return;
  refuse(Refusal::Kind::Value, "cannot sample or measure: the state's probabilities sum to " +
                                   format_plain_f64(total) +
                                   "; a gate parameter is probably NaN or infinite (for example 0/0, ln(0) or 1e999)");
}

}  // namespace velmora

// The three forms of an operator's entry point, which differ only in how
// memory is given: a data window [base, limit), a list of arenas, or a full
// MemoryPolicy. The narrower forms widen their argument and call the next
// form in one line each:
//
//   Result<T> op(Schedule& s, ..., const Config& c) {
//     return with_data_window(c.data_base, c.data_limit, [&](auto arenas) { return op_in_arenas(s, ..., c, arenas); });
//   }
//   Result<T> op_in_arenas(Schedule& s, ..., std::span<const MemoryArena> arenas) {
//     return with_arenas(arenas, [&](const MemoryPolicy& m) { return op_with_memory_policy(s, ..., m); });
//   }
//
// Operators stage data at fixed offsets of the exchange window that no
// allocation records, so schedule validation cannot see a caller's live data
// there. Arenas that reach into the window are therefore refused: by
// with_arenas, and by every entry point that stages into the window
// (refuse_exchange_window_arenas on its arenas or policy).
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/error.hpp"
#include "qel/memory/arena.hpp"
#include "qel/memory/policy.hpp"

namespace qel {

// The arenas of the data-window form: the single Low arena [base, limit).
[[nodiscard]] std::vector<MemoryArena> data_window_arenas(std::uint32_t base, std::uint32_t limit);

// The policy of the arenas form: every arena with placement High for resident
// data (weights fill each arena from the top), the arenas unchanged for
// transient data, resident tiles Balanced, and a new, empty occupancy cache.
[[nodiscard]] MemoryPolicy arenas_memory_policy(std::span<const MemoryArena> arenas);

// Fails with Graph "SRAM arena 0x{:x}..0x{:x} overlaps the exchange window
// 0x50000..0x58000" for the first usable arena (base < limit) that shares a
// byte with the window.
[[nodiscard]] Status refuse_exchange_window_arenas(std::span<const MemoryArena> arenas);
// The same over the policy's resident arenas, then its transient ones.
[[nodiscard]] Status refuse_exchange_window_arenas(const MemoryPolicy& memory);

// Calls arenas_form(data_window_arenas(base, limit)) and returns its result.
template <typename ArenasForm>
[[nodiscard]] auto with_data_window(std::uint32_t base, std::uint32_t limit, ArenasForm&& arenas_form) {
  const std::vector<MemoryArena> arenas = data_window_arenas(base, limit);
  return std::forward<ArenasForm>(arenas_form)(std::span<const MemoryArena>(arenas));
}

// Refuses arenas that reach into the exchange window, then calls
// policy_form(arenas_memory_policy(arenas)) and returns its result, which
// must be a Result<T> or a Status.
template <typename PolicyForm>
[[nodiscard]] auto with_arenas(std::span<const MemoryArena> arenas, PolicyForm&& policy_form)
    -> std::invoke_result_t<PolicyForm, const MemoryPolicy&> {
  if (Status refused = refuse_exchange_window_arenas(arenas); !refused) {
    return std::unexpected(std::move(refused).error());
  }
  const MemoryPolicy memory = arenas_memory_policy(arenas);
  return std::forward<PolicyForm>(policy_form)(memory);
}

}  // namespace qel

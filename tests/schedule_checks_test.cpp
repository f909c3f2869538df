// The shared schedule checks must reject the faults they exist to catch, or
// every property suite that relies on them proves nothing.
#include "support/schedule_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/compose/kernel_command.hpp"
#include "qel/compose/operator_pass.hpp"

namespace qel {
namespace {

// Tile 0 holds tensors 1 and 2; an add on tile 1 reads both from
// transfer-owned landings and writes tensor 3 there.
Schedule staged_add() {
  Schedule s;
  s.tile_count = 2;
  for (const std::size_t tensor : {1, 2}) {
    s.allocations.push_back(home_allocation(
        TensorId{tensor},
        {.tile = 0, .address = std::uint32_t(0xA0000 + 64 * tensor), .size = 64, .live_until = ALL_ONES}));
  }
  s.allocations.push_back(home_allocation(
      TensorId{3}, {.tile = 1, .address = 0xA0000, .size = 64, .live_from = 1, .live_until = ALL_ONES}));
  OperatorPass pass(s);
  pass.send(Transfer{0, 1, TensorId{1}, 64, 0x50000});
  pass.send(Transfer{0, 1, TensorId{2}, 64, 0x50040});
  pass.launch(CommandBuilder(1, "add_f16").output(TensorId{3}).inputs({TensorId{1}, TensorId{2}}).share());
  pass.append_to(s);
  return s;
}

Transfer& transfer(Schedule& s, std::size_t i) { return s.phases[0].as_exchange()->transfers[i]; }

TEST(ScheduleChecks, AcceptASoundScheduleAndRejectEachFault) {
  ASSERT_TRUE(testing::check_schedule(staged_add()));
  struct Fault {
    const char* name;
    std::function<void(Schedule&)> corrupt;
  };
  const Fault faults[] = {
      {"landing_overlap", [](Schedule& s) { transfer(s, 1).staging_address = 0x50020; }},
      {"landing_outside_window", [](Schedule& s) { transfer(s, 1).staging_address = 0x57FE0; }},
      {"unaligned_landing", [](Schedule& s) { transfer(s, 1).staging_address = 0x50042; }},
      {"oversized_transfer", [](Schedule& s) { transfer(s, 0).bytes = exchange::MAX_TRANSFER_BYTES + 4; }},
      {"self_transfer", [](Schedule& s) { transfer(s, 0).source_tile = 1; }},
      {"source_without_storage", [](Schedule& s) { transfer(s, 0).tensor = TensorId{9}; }},
      {"wrong_op", [](Schedule& s) { s.phases[1].as_compute()->op = OpId{0}; }},
      {"two_exchanges", [](Schedule& s) { s.phases.insert(s.phases.begin(), Phase::exchange({})); }},
      {"output_without_home", [](Schedule& s) { s.allocations.pop_back(); }},
      {"output_not_yet_live", [](Schedule& s) { s.allocations.back().live_from = 2; }},
      {"source_not_yet_live", [](Schedule& s) { s.allocations.front().live_from = 1; }},
      {"overlapping_homes", [](Schedule& s) { s.allocations[1].address = 0xA0060; }},
  };
  for (const Fault& fault : faults) {
    Schedule s = staged_add();
    fault.corrupt(s);
    EXPECT_FALSE(testing::check_schedule(s)) << fault.name;
  }
}

// Faults that only the program verifier sees: every other check holds, but
// the data does not flow. A fixture that stands in for a tensor's producer
// names it as an input instead.
TEST(ScheduleChecks, RunTheProgramVerifier) {
  struct Case {
    const char* name;
    std::function<void(Schedule&)> edit;
    TensorTable tensors;
    const char* fault;  // empty: none
  };
  // Tensor 4 on tile 1 takes the place of the delivered tensor 2.
  const auto reads_tensor_4 = [](Schedule& s) {
    s.phases[0].as_exchange()->transfers.pop_back();
    s.allocations.push_back(home_allocation(
        TensorId{4}, {.tile = 1, .address = 0xA0100, .size = 64, .live_from = 1, .live_until = ALL_ONES}));
    auto& command = s.phases[1].as_compute()->commands[0];
    command = CommandBuilder(1, "add_f16").output(TensorId{3}).inputs({TensorId{1}, TensorId{4}}).share();
  };
  const Case cases[] = {
      {"sound", nullptr, {}, ""},
      {"a delivery nothing reads",
       [](Schedule& s) {
         auto& command = s.phases[1].as_compute()->commands[0];
         command = CommandBuilder(1, "add_f16").output(TensorId{3}).inputs({TensorId{1}, TensorId{1}}).share();
       },
       {},
       "verifier: UnreadDelivery in phase 0: tensor 2 delivered to tile 1 at 0x50040 in phase 0 is never read"},
      {"an input nothing writes",
       reads_tensor_4,
       {},
       "verifier: UnwrittenRead in phase 1: kernel \"add_f16\" on tile 1 reads tensor 4 at 0xa0100 on tile 1, where "
       "nothing was written"},
      {"an input the caller writes", reads_tensor_4, testing::input_roles({TensorId{4}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s = staged_add();
    if (c.edit) {
      c.edit(s);
    }
    const auto faults = testing::schedule_faults(s, {}, c.tensors);
    if (*c.fault == '\0') {
      EXPECT_TRUE(testing::no_faults(faults));
    } else {
      EXPECT_EQ(faults, std::vector<std::string>{c.fault});
    }
  }
}

}  // namespace
}  // namespace qel

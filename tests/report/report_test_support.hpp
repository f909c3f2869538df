// The program the report tests read: the default encoder layer on 64 tiles,
// built as `qelc encoder` builds its file.
#pragma once

#include <gtest/gtest.h>

#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/program/program_file.hpp"
#include "support/board.hpp"

namespace qel::testing {

inline const ProgramFile& encoder_program() {
  static const ProgramFile file = [] {
    const auto graph = encoder_graph(EncoderConfig{});
    const auto schedule = compile(*graph);
    EXPECT_TRUE(schedule.has_value()) << schedule.error().to_string();
    const auto lowered = lower_schedule(*schedule, m731_board());
    EXPECT_TRUE(lowered.has_value()) << lowered.error().to_string();
    auto built = build_program_file(*schedule, *lowered, m731_board(), "m731", ProgramProducer{"qelc encoder", {}},
                                    graph_tensor_table(*graph));
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    return std::move(*built);
  }();
  return file;
}

}  // namespace qel::testing

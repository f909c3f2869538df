/*
 * Checks the event sink. An event emitted with no sink installed goes nowhere, and a ScopedCapture
 * with minimum Info drops Debug events and records the rest with their target, message and fields.
 * Leaving the capture's scope removes the sink.
 */
#include <gtest/gtest.h>

#include "support/capture_sink.hpp"

namespace qel {
namespace {

TEST(EventSink, SilentWithoutSinkAndCapturesWhenInstalled) {
  // This event is emitted before any sink exists, so it must not show up in the capture below.
  log::emit(log::Level::Info, log::COMPILER_TARGET, "nobody listens", log::field("n", 1));
  {
    testing::ScopedCapture capture(log::Level::Info);
    // This event is below the Info minimum, so enabled() rejects it.
    log::emit(log::Level::Debug, log::COMPILER_TARGET, "too quiet", log::field("n", 2));
    log::emit(log::Level::Info, log::EXCHANGE_TARGET, "heard", log::field("n", 3), log::field("name", "x"));
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].target, "qel_exchange");
    EXPECT_EQ(events[0].message, "heard");
    ASSERT_NE(events[0].field("n"), nullptr);
    // Field values are kept as text, so the integer 3 reads back as "3".
    EXPECT_EQ(*events[0].field("n"), "3");
    EXPECT_EQ(*events[0].field("name"), "x");
    EXPECT_EQ(events[0].field("missing"), nullptr);
  }
  // Once the capture goes out of scope, no sink is found, even for Error.
  EXPECT_EQ(log::sink_for(log::Level::Error, log::COMPILER_TARGET), nullptr);
}

}  // namespace
}  // namespace qel

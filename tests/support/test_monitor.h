//===- tests/support/test_monitor.h - A monitor state for tests in one process -------------===//
//
// The reading side treats its own memory differently in the monitoring parent: read-only regions
// of the fork are read in place, heap blocks are not. Tests that play that parent make a
// monitor state whose region table is what the monitor's first read would have left, set it as
// `monitorState` while the object lives and put the earlier one back after. The state and its
// table are never freed, like the real one; the identifiers keep the plain form.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "recorder/monitor.h"
#include "store/shared_record.h"

#include <unistd.h>

namespace tolvan::test {

class TestMonitor {
public:
  TestMonitor() : previous(monitorState) {
    state = new MonitorState();
    initRegionTree(state->regions);
    state->initialReadMoment = nextMoment();
    monitorState = state;
  }
  ~TestMonitor() { monitorState = previous; }
  TestMonitor(const TestMonitor &) = delete;
  TestMonitor &operator=(const TestMonitor &) = delete;

  /// A region found by the first read, or by a later one born at `birth`.
  void addRegion(uint64_t start, uint64_t end, uint8_t permissions, uint64_t birth = 0) {
    regions::MappedRegion region{};
    region.start = start;
    region.end = end;
    region.birthMoment = birth ? birth : state->initialReadMoment;
    region.deathMoment = kNoMoment;
    region.permissions = permissions;
    insertRegion(state->regions, region);
  }

  /// The whole map of this process as the first read.
  void readOwnMap() {
    readProcMaps(state->regions, static_cast<unsigned>(getpid()), 0, kNoMoment,
                 state->initialReadMoment);
  }

  MonitorState *state;

private:
  MonitorState *previous;
};

} // namespace tolvan::test

// The rings start-up creates in the control record (its own table), as the exit paths free them.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "dr_ringbuf.h"
#include "kavri_app.h"

namespace {

// Every ring of the control record, created or not.
DrRingBuffer dr_common_t::*const kEveryRing[] = {
    &dr_common_t::ra_buf,   &dr_common_t::rv_buf,    &dr_common_t::dv_buf,    &dr_common_t::vbs_buf,
    &dr_common_t::abs_buf,  &dr_common_t::pts_buf,   &dr_common_t::qv_buf,    &dr_common_t::tvbs_buf,
    &dr_common_t::tabs_buf, &dr_common_t::tpts_buf,  &dr_common_t::fnum_buf,  &dr_common_t::vinfo_buf,
    &dr_common_t::ainfo_buf, &dr_common_t::rmc_buf,  &dr_common_t::gsens_buf};

// Start-up creates each ring but qv_buf once, at a size it can hold.
TEST(StartUpRings, EveryRingButTheQueueRingOnce) {
    dr_common_t record{};
    std::set<const DrRingBuffer*> created;
    for (const ControlRing& r : kControlRings) {
        EXPECT_TRUE(created.insert(&(record.*r.ring)).second) << "a ring in the table twice";
        EXPECT_GT(r.size, 0);
    }
    EXPECT_EQ(created.count(&record.qv_buf), 0u);
    EXPECT_EQ(created.size() + 1, sizeof kEveryRing / sizeof kEveryRing[0]);
}

// An exit path may free the rings before start-up created any, after it created only some,
// or after all: every stage frees cleanly and leaves no ring behind.
TEST(StartUpRings, FreeingIsSafeAtAnyStageOfStartUp) {
    for (int made = 0; made <= kControlRingCount; ++made) {
        SCOPED_TRACE(made);
        auto drc = std::make_unique<dr_common_t>();
        for (int i = 0; i < made; ++i) {
            DrRingBuffer* ring = &(drc.get()->*kControlRings[i].ring);
            ASSERT_EQ(DR_InitRingBuffer(ring, kControlRings[i].size), 0);
            EXPECT_EQ(DR_GetRingBufferWriteAvailable(ring), kControlRings[i].size);
        }
        EXPECT_EQ(DR_GetRingBufferWriteAvailable(&drc->qv_buf), 0);
        for (auto ring : kEveryRing) EXPECT_EQ(DR_FreeRingBuffer(&(drc.get()->*ring)), 0);
        for (auto ring : kEveryRing) EXPECT_EQ((drc.get()->*ring).buffer, nullptr);
        for (auto ring : kEveryRing) EXPECT_EQ(DR_FreeRingBuffer(&(drc.get()->*ring)), 0) << "freed twice";
    }
}

}  // namespace

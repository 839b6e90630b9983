// The control record as start-up and the exit paths treat it.
#include "dr_common.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// The rings `main` creates, with their sizes, in creation order; qv_buf is never created.
struct CreatedRing {
    DrRingBuffer dr_common_t::*ring;
    int32_t size;
};
const CreatedRing kCreatedRings[] = {
    {&dr_common_t::rv_buf, 4 << 20},    {&dr_common_t::vbs_buf, 4 << 20},
    {&dr_common_t::ra_buf, 512 << 10},  {&dr_common_t::abs_buf, 64 << 10},
    {&dr_common_t::pts_buf, 4 << 10},   {&dr_common_t::dv_buf, 2 << 20},
    {&dr_common_t::fnum_buf, 512},      {&dr_common_t::vinfo_buf, 16 << 10},
    {&dr_common_t::ainfo_buf, 4 << 10}, {&dr_common_t::tvbs_buf, 4 << 20},
    {&dr_common_t::tabs_buf, 64 << 10}, {&dr_common_t::tpts_buf, 4 << 10},
    {&dr_common_t::rmc_buf, 2 << 10},   {&dr_common_t::gsens_buf, 8 << 10},
};

DrRingBuffer* AllRings(dr_common_t* r, size_t i) {
    DrRingBuffer* rings[] = {&r->ra_buf,   &r->rv_buf,   &r->dv_buf,   &r->vbs_buf,  &r->abs_buf,
                             &r->pts_buf,  &r->qv_buf,   &r->tvbs_buf, &r->tabs_buf, &r->tpts_buf,
                             &r->fnum_buf, &r->vinfo_buf, &r->ainfo_buf, &r->rmc_buf, &r->gsens_buf};
    return i < 15 ? rings[i] : nullptr;
}

TEST(ControlRecord, FreshRecordIsZeroAndInInit) {
    auto drc = std::make_unique<dr_common_t>();
    EXPECT_EQ(drc->AppState, STATE_INIT);
    EXPECT_EQ(drc->CM_ALIVE, 0);
    EXPECT_EQ(drc->REQ_CLOSE, 0);
    EXPECT_EQ(drc->AC_QID, 0);
    EXPECT_EQ(drc->pCodecCfg, nullptr);
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(AllRings(drc.get(), i)->buffer, nullptr);
}

// An exit path may free the rings before start-up created them, or after it created only some.
TEST(ControlRecord, FreeingRingsIsSafeAtAnyStageOfStartUp) {
    auto drc = std::make_unique<dr_common_t>();
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(DR_FreeRingBuffer(AllRings(drc.get(), i)), 0);

    for (size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(DR_InitRingBuffer(&(drc.get()->*kCreatedRings[i].ring), kCreatedRings[i].size), 0);
    }
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(DR_FreeRingBuffer(AllRings(drc.get(), i)), 0);

    for (const CreatedRing& created : kCreatedRings) {
        ASSERT_EQ(DR_InitRingBuffer(&(drc.get()->*created.ring), created.size), 0);
        EXPECT_EQ(DR_GetRingBufferWriteAvailable(&(drc.get()->*created.ring)), created.size);
    }
    EXPECT_EQ(DR_GetRingBufferWriteAvailable(&drc->qv_buf), 0);
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(DR_FreeRingBuffer(AllRings(drc.get(), i)), 0);
}

// A close request raised on one thread ends a polling thread, which clears its alive flag.
TEST(ControlRecord, CloseRequestHandshake) {
    auto drc = std::make_unique<dr_common_t>();
    drc->AM_ALIVE = 1;
    std::thread mux([rec = drc.get()] {
        while (!rec->REQ_AM_CLOSE) std::this_thread::yield();
        rec->AM_ALIVE = 0;
    });
    drc->REQ_AM_CLOSE = 1;
    while (drc->AM_ALIVE) std::this_thread::yield();
    mux.join();
    EXPECT_EQ(drc->AM_ALIVE, 0);
}

}  // namespace

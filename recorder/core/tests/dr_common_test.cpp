// The control record: a fresh one, and its close handshake across threads.
#include "dr_common.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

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

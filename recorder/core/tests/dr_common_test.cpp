// The control record: a fresh one.
#include "dr_common.h"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace

// The application state's one setter and its log line, and the control seams' default and
// installed functions.
#include <gtest/gtest.h>

#include <string>

#include "app_state.h"
#include "control_seams.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(AppStateTest, EveryChangeIsLoggedOnceAndNoChangeIsSilent) {
    dr_common_t record{};
    struct Step {
        DrState next;
        const char* log;  // "" when nothing is printed
    };
    const Step steps[] = {
        {STATE_INIT, ""},
        {STATE_IDLE, "Kavri : AppState init -> idle\n"},
        {STATE_REC, "Kavri : AppState idle -> rec\n"},
        {STATE_REC, ""},
        {STATE_IDLE, "Kavri : AppState rec -> idle\n"},
        {STATE_LIST, "Kavri : AppState idle -> list\n"},
        {STATE_PREVIEW, "Kavri : AppState list -> preview\n"},
        {STATE_PLAY, "Kavri : AppState preview -> play\n"},
        {STATE_CFG, "Kavri : AppState play -> cfg\n"},
        {STATE_NOSD, "Kavri : AppState cfg -> nosd\n"},
        {STATE_TRANSCODE, "Kavri : AppState nosd -> transcode\n"},
        {STATE_CLOSE, "Kavri : AppState transcode -> close\n"},
        {STATE_ERROR, "Kavri : AppState close -> error\n"},
        {static_cast<DrState>(42), "Kavri : AppState error -> ?\n"},
    };
    for (const Step& s : steps) {
        CaptureStdout();
        SetAppState(&record, s.next);
        EXPECT_EQ(GetCapturedStdout(), s.log) << AppStateName(s.next);
        EXPECT_EQ(record.AppState.load(), s.next);
    }
    CaptureStdout();
    SetAppState(nullptr, STATE_IDLE);
    EXPECT_EQ(GetCapturedStdout(), "");
}

int CheckSdcStandIn() { return 7; }

TEST(ControlSeamsTest, TheRealFunctionsUntilOthersAreInstalled) {
    const ControlSeams real = DefaultControlSeams();
    EXPECT_EQ(Seams().codec_manager, &CodecManager);
    EXPECT_EQ(Seams().check_sdc, &CheckSDC);
    EXPECT_EQ(Seams().file_list_mode, &FileListMode);
    EXPECT_EQ(Seams().get_next_transcode_file, &GetNextTranscodeFile);
    EXPECT_EQ(Seams().get_3gp_save_path, &Get3GPSavePath);

    ControlSeams doubles = real;
    doubles.check_sdc = CheckSdcStandIn;
    InstallControlSeams(doubles);
    EXPECT_EQ(Seams().check_sdc(), 7);
    EXPECT_EQ(Seams().codec_manager, &CodecManager);
    InstallControlSeams(real);
    EXPECT_EQ(Seams().check_sdc, &CheckSDC);
}

}  // namespace

// The numbered messages from their own header: a pane that reports needs nothing else.
#include "messages.h"

#include <gtest/gtest.h>

TEST(Messages, TheEndOfACopySaysHowManyFilesWereCopiedAndSkipped) {
    EXPECT_EQ(MessageText(kMsgCopyFinished, CopyCountsText(0, 3)).toStdString(),
              "コピーが終了しました。\nコピー：0件　スキップ：3件");
    EXPECT_EQ(MessageText(kMsgCopyFinished).toStdString(), "コピーが終了しました。");
    EXPECT_EQ(MessageFirstButton(kMsgViewTooLarge).toStdString(), "確認");
    EXPECT_EQ(ShowMsg(kMsgCopyFinished), 2) << "no dialog yet";
}

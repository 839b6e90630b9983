// Start-up as a person meets it: the folder the viewer is started on, and the password form.
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "forms.h"
#include "startup.h"
#include "ui_seams.h"
#include "viewer_common.h"
#include "viewer_test_support.h"

TEST(StartFolder, OnlyAViewerFolderOnACardIsTaken) {
    vt::Card card;
    QTemporaryDir plain;
    QDir().mkpath(plain.filePath("Viewer/Icon"));  // a viewer folder without its FFDShow folder
    const struct {
        const char* name;
        QString start;
        QString problemNames;  // empty: taken
    } cases[] = {
        {"the card's root", card.root, ""},
        {"the viewer folder", card.viewer, ""},
        {"a writable folder that is no viewer folder", card.data, "Icon、FFDShow"},
        {"a viewer folder without FFDShow", plain.path(), "FFDShow"},
    };
    for (const auto& c : cases) {
        SetViewerFolder(c.start);
        const QString problem = ViewerFolderProblem(Viewer().viewerFolder);
        if (c.problemNames.isEmpty()) {
            EXPECT_TRUE(problem.isEmpty()) << c.name << ": " << problem;
            continue;
        }
        EXPECT_TRUE(problem.contains(Viewer().viewerFolder)) << c.name << ": " << problem;
        EXPECT_TRUE(problem.contains(c.problemNames)) << c.name << ": " << problem;
        EXPECT_TRUE(problem.contains("Icon と FFDShow")) << c.name << ": what is expected";
        EXPECT_FALSE(problem.contains("書き込みに失敗")) << c.name;
    }
}

TEST(PasswordForm, EnterOnAWrongPasswordShowsTheMessageOnce) {
    std::vector<int> shown;
    MessageResponder() = [&](int code, const QString&) {
        shown.push_back(code);
        return 1;
    };
    TSDDlg dialog;
    TPassWordInput form;
    int accepted = 0;
    QObject::connect(&form, &TPassWordInput::PasswordAccepted, [&] { ++accepted; });
    form.SetPassword(StoredPassword::FromPlain("1234"));
    form.show();
    form.Edit1->setFocus();
    QTest::keyClicks(form.Edit1, "9999");
    QTest::keyClick(form.Edit1, Qt::Key_Return);
    EXPECT_EQ(shown, std::vector<int>({13}));
    EXPECT_EQ(accepted, 0);

    form.Edit1->setText("1234");
    QTest::keyClick(form.Edit1, Qt::Key_Enter);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(accepted, 1);
    MessageResponder() = nullptr;
}

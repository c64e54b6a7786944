#pragma once
// What the window's tests share: a cache file of the test's own in a temporary directory,
// message boxes recorded instead of shown, and waiting with the event loop running.

#include "PingDlg.h"
#include "UiTesting.h"

#include "CacheFile.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

// Processes events until `done` holds or `limitMs` passed; true when it holds.
inline bool WaitUntil(const std::function<bool()>& done, int limitMs = 30000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QTest::qWait(5);
    }
    return true;
}

// Posts a marker to `receiver` and processes events until it has run: every event posted before
// it (a drain of results, say) has been handled by then. Where a test shows that nothing arrives
// after a cancel, this waits for exactly what could still arrive, not for a length of time.
inline bool WaitForPostedMarker(QObject* receiver, int limitMs = 30000)
{
    bool ran = false;
    QMetaObject::invokeMethod(
        receiver, [&ran] { ran = true; }, Qt::QueuedConnection);
    return WaitUntil([&ran] { return ran; }, limitMs);
}

class WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        settings::g_strCachePath = m_dir.filePath(QStringLiteral("IP.cache")).toStdString();
        ui_testing::RecordMessageBoxesForTesting(&m_messages);
    }
    void TearDown() override
    {
        m_dlg.reset();
        ui_testing::RecordMessageBoxesForTesting(nullptr);
        settings::g_strCachePath.clear();
    }

    void WriteCache(const std::string& text)
    {
        std::ofstream(settings::g_strCachePath, std::ios::binary) << text;
    }
    void RemoveCache() { std::remove(settings::g_strCachePath.c_str()); }

    QTemporaryDir m_dir;
    QStringList m_messages;
    std::unique_ptr<CPingDlg> m_dlg;
};

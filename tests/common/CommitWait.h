// The recorder commits a batch on its journal thread and says later, on this
// thread, whether it was saved: tests wait for that answer in the event loop.
#pragma once

#include <QtTest/QTest>
#include <optional>

#include "store/Recorder.h"

namespace testing_support {

// Commits the open batch and waits for its outcome; false also when none came.
inline bool commitAndWait(store::Recorder &recorder, int msecs = 20000)
{
    auto outcome = std::make_shared<std::optional<bool>>();
    recorder.commitBatch([outcome](bool saved) { *outcome = saved; });
    if (!QTest::qWaitFor([&] { return outcome->has_value(); }, msecs))
        return false;
    return outcome->value_or(false);
}

} // namespace testing_support

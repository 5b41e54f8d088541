/*
 * Keeps one plain, unlocked observer pointer: setting it replaces the last, and nothing is
 * deleted.
 */
#include "common/progress.h"

namespace tarn {

namespace {
ProgressObserver *observer = nullptr;
} // namespace

void setProgressObserver(ProgressObserver *newObserver) {
    observer = newObserver;
}

ProgressObserver *progressObserver() {
    return observer;
}

} // namespace tarn

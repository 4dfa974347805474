#pragma once

// main() for the suites that need a QApplication. Qt's offscreen platform
// plugin never frees the screen it makes when the application starts; those
// allocations are kept out of the leak check so that ours stay visible.

#include <QtTest/QtTest>
#include <QtWidgets/QApplication>

#if defined(__SANITIZE_ADDRESS__)
#define VELMOR_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMOR_HAS_LSAN 1
#endif
#endif

#ifdef VELMOR_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#define VELMOR_GUI_TEST_MAIN(TestObject)                                       \
    int main(int argc, char **argv)                                            \
    {                                                                          \
        QScopedPointer<QApplication> app;                                      \
        {                                                                      \
            VELMOR_LSAN_DISABLE();                                             \
            app.reset(new QApplication(argc, argv));                           \
            VELMOR_LSAN_ENABLE();                                              \
        }                                                                      \
        app->setAttribute(Qt::AA_Use96Dpi, true);                              \
        TestObject tc;                                                         \
        QTEST_SET_MAIN_SOURCE_PATH                                             \
        return QTest::qExec(&tc, argc, argv);                                  \
    }

#ifdef VELMOR_HAS_LSAN
#define VELMOR_LSAN_DISABLE() __lsan_disable()
#define VELMOR_LSAN_ENABLE() __lsan_enable()
#else
#define VELMOR_LSAN_DISABLE() do { } while (0)
#define VELMOR_LSAN_ENABLE() do { } while (0)
#endif

// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HEADLESSRUN_H
#define HEADLESSRUN_H

#include <QtCore/qlist.h>
#include <QtCore/qobject.h>
#include <QtCore/qstring.h>
#include <QtCore/qurl.h>

QT_BEGIN_NAMESPACE
class QQuickWindow;
QT_END_NAMESPACE

class SignInSession;

// Goes through sign-ins the way a person would, for the tests and the demo:
// the real sign-in page in the browser engine, filled in and submitted by a
// script in the page, then the real form POST and the real redirect. Through
// the system browser, it opens the browser and waits for the answer: the
// person (or a test driving the browser) does the rest. It
// prints what happens and what the window shows (never a token or a
// password), saves screenshots, and exits: 0 when every step ended as a
// person would want, 1 when a sign-in did not succeed, 3 when a screenshot
// could not be saved, 4 on a timeout.
class HeadlessRun : public QObject
{
    Q_OBJECT

public:
    struct Step
    {
        enum Kind { SignIn, Cancel, SignOut };
        Kind kind;
        QString userName;
        QString password;
    };
    // "USER:PASSWORD" or "cancel", as given to --sign-in.
    static Step signInStep(const QString &text);
    enum Route { EmbeddedBrowser, SystemBrowser };

    HeadlessRun(QQuickWindow *window, SignInSession *session, QList<Step> steps, Route route,
                const QString &screenshotDirectory, int timeoutMs);

    void start();

private Q_SLOTS:
    // Connected to the window's QML signals.
    void onPageLoaded(const QUrl &url, const QString &report);
    void onSignInAnswered(const QString &outcome);

private:
    void nextStep();
    void submitCurrentStep();
    void waitForAnswers();
    void finishStep(bool succeeded);
    bool saveScreenshot(const QString &name);
    void printShownState();
    void finish(int exitCode);

    QQuickWindow *m_window;
    SignInSession *m_session;
    QList<Step> m_steps;
    Route m_route;
    QString m_screenshotDirectory;
    int m_timeoutMs;
    qsizetype m_current = -1;
    bool m_submitted = false;
    bool m_pageShot = false;
    bool m_awaitingAnswers = false;
    bool m_profileDone = false;
    bool m_analyticsDone = false;
};

#endif // HEADLESSRUN_H

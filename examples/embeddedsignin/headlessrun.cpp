// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "headlessrun.h"
#include "signinsession.h"

#include <HVAuthentication/authenticationstate.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qdir.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qtimer.h>
#include <QtQuick/qquickitem.h>
#include <QtQuick/qquickwindow.h>

#include <cstdio>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;

namespace {

// Image.status while the picture is on its way.
constexpr int pictureLoading = 2;

void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

HeadlessRun::Step HeadlessRun::signInStep(const QString &text)
{
    if (text == "cancel"_L1)
        return { Step::Cancel, QString(), QString() };
    const qsizetype colon = text.indexOf(u':');
    return { Step::SignIn, text.left(colon), colon < 0 ? QString() : text.mid(colon + 1) };
}

HeadlessRun::HeadlessRun(QQuickWindow *window, SignInSession *session, QList<Step> steps,
                         Route route, const QString &screenshotDirectory, int timeoutMs)
    : QObject(window), m_window(window), m_session(session), m_steps(std::move(steps)),
      m_route(route), m_screenshotDirectory(screenshotDirectory), m_timeoutMs(timeoutMs)
{
    // Signals declared in QML are reached by their signatures.
    connect(window, SIGNAL(pageLoaded(QUrl, QString)), this, SLOT(onPageLoaded(QUrl, QString)));
    connect(window, SIGNAL(signInAnswered(QString)), this, SLOT(onSignInAnswered(QString)));
}

void HeadlessRun::start()
{
    QTimer::singleShot(m_timeoutMs, this, [this] {
        print(u"timeout: no answer in %1 ms"_s.arg(m_timeoutMs));
        finish(4);
    });
    AuthenticationState *state = AuthenticationState::get();
    connect(state, &AuthenticationState::userInfoChanged, this, [this] {
        m_profileDone = true;
        waitForAnswers();
    });
    connect(state, &AuthenticationState::analyticsIdChanged, this, [this] {
        m_analyticsDone = true;
        waitForAnswers();
    });
    connect(m_session, &SignInSession::lastWarningChanged, this, [this](const QString &warning) {
        print("warning: "_L1 + warning);
        if (warning.startsWith("Failed to retrieve analytics"_L1))
            m_analyticsDone = true;
        waitForAnswers();
    });
    QTimer::singleShot(0, this, &HeadlessRun::nextStep);
}

void HeadlessRun::nextStep()
{
    if (++m_current == m_steps.size()) {
        finish(0);
        return;
    }
    const Step &step = m_steps.at(m_current);
    m_submitted = false;
    m_awaitingAnswers = false;
    m_profileDone = false;
    m_analyticsDone = false;
    switch (step.kind) {
    case Step::SignIn:
    case Step::Cancel:
        print(u"== step %1: %2%3"_s.arg(m_current + 1)
                      .arg(step.kind == Step::Cancel ? u"sign in, then cancel"_s
                                                     : "sign in as "_L1 + step.userName,
                           m_route == SystemBrowser ? u" in the system browser"_s : QString()));
        QMetaObject::invokeMethod(m_window,
                                  m_route == SystemBrowser ? "signInWithBrowser" : "signIn");
        break;
    case Step::SignOut:
        print(u"== step %1: sign out"_s.arg(m_current + 1));
        QMetaObject::invokeMethod(m_window, "signOut");
        finishStep(true);
        break;
    }
}

void HeadlessRun::onPageLoaded(const QUrl &url, const QString &report)
{
    if (m_current < 0 || m_current >= m_steps.size())
        return;
    const QJsonObject page = QJsonDocument::fromJson(report.toUtf8()).object();
    const bool hasForm = page.value("hasForm"_L1).toBool();
    print(u"page: %1 (%2)"_s.arg(url.toString(QUrl::RemoveQuery),
                                 page.value("title"_L1).toString()));
    const QString text = page.value("text"_L1).toString().simplified();
    print("page text: "_L1 + text);
    if (!hasForm || m_submitted) {
        // An error page, or the sign-in page again: no answer is coming.
        finishStep(false);
        return;
    }
    if (!m_pageShot) {
        m_pageShot = true;
        // Let the page render before it is grabbed.
        QTimer::singleShot(300, this, [this] {
            if (!saveScreenshot(u"signin-page.png"_s))
                return;
            submitCurrentStep();
        });
        return;
    }
    submitCurrentStep();
}

void HeadlessRun::submitCurrentStep()
{
    const Step &step = m_steps.at(m_current);
    m_submitted = true;
    if (step.kind == Step::Cancel)
        QMetaObject::invokeMethod(m_window, "cancelOnPage");
    else
        QMetaObject::invokeMethod(m_window, "submitOnPage", Q_ARG(QString, step.userName),
                                  Q_ARG(QString, step.password));
}

void HeadlessRun::onSignInAnswered(const QString &outcome)
{
    print("answer: "_L1 + outcome);
    if (outcome != "accepted"_L1) {
        finishStep(m_steps.at(m_current).kind == Step::Cancel && outcome == "cancelled"_L1);
        return;
    }
    m_awaitingAnswers = true;
    waitForAnswers();
}

void HeadlessRun::waitForAnswers()
{
    if (!m_awaitingAnswers || !m_profileDone || !m_analyticsDone)
        return;
    m_awaitingAnswers = false;
    AuthenticationState *state = AuthenticationState::get();
    finishStep(!state->userId().isEmpty() && !state->analyticsId().isEmpty());
}

void HeadlessRun::finishStep(bool succeeded)
{
    const qsizetype step = m_current;
    // A picture still on its way is waited for, then the scene graph renders
    // the last changes before grabbing.
    const auto *picture = m_window->findChild<QQuickItem *>(u"picture"_s);
    if (picture && picture->property("status").toInt() == pictureLoading) {
        QTimer::singleShot(50, this, [this, step, succeeded] {
            if (step == m_current)
                finishStep(succeeded);
        });
        return;
    }
    QTimer::singleShot(300, this, [this, step, succeeded] {
        if (step != m_current)
            return;
        printShownState();
        if (!saveScreenshot(u"step-%1.png"_s.arg(step + 1)))
            return;
        if (!succeeded) {
            finish(1);
            return;
        }
        nextStep();
    });
}

bool HeadlessRun::saveScreenshot(const QString &name)
{
    if (m_screenshotDirectory.isEmpty())
        return true;
    const QString fileName = QDir(m_screenshotDirectory).filePath(name);
    const QImage image = m_window->grabWindow();
    if (image.isNull() || !image.save(fileName, "PNG")) {
        print("could not save "_L1 + fileName);
        finish(3);
        return false;
    }
    print("screenshot: "_L1 + fileName);
    return true;
}

void HeadlessRun::printShownState()
{
    for (const char *name : { "status", "name", "email", "country", "language", "image",
                              "analyticsId", "token", "notice", "warning" }) {
        const auto *item = m_window->findChild<QQuickItem *>(QLatin1StringView(name));
        print(u"shown %1: %2"_s.arg(QLatin1StringView(name),
                                    item ? item->property("text").toString() : u"(missing)"_s));
    }
    // Image.status: Null, Ready, Loading, Error.
    const auto *picture = m_window->findChild<QQuickItem *>(u"picture"_s);
    static const char *const statuses[] = { "none", "ready", "loading", "error" };
    const int status = picture ? picture->property("status").toInt() : 0;
    print(u"shown picture: %1 (%2)"_s.arg(picture ? picture->property("source").toString()
                                                  : u"(missing)"_s,
                                          QLatin1StringView(statuses[qBound(0, status, 3)])));
}

void HeadlessRun::finish(int exitCode)
{
    m_current = m_steps.size();
    QCoreApplication::exit(exitCode);
}

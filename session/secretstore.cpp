// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "secretstore_p.h"
#if HV_HAVE_SECRET_SERVICE
#include "secretservice_p.h"
#endif

#include <qt6keychain/keychain.h>

using namespace Qt::StringLiterals;

namespace Hv {

namespace {

// Runs reads, writes and removals of secrets as QtKeychain jobs. Each operation takes a job from
// newJob, which counts it as pending, then connects a finished slot and starts it; the slot maps
// the job's error to an Outcome for the caller. Where Secret Service support is compiled in, a
// read that finds nothing also asks whether the entry is merely locked.
SecretStore::Outcome outcomeOf(const QKeychain::Job *job)
{
    switch (job->error()) {
    case QKeychain::NoError: return SecretStore::Outcome::Done;
    case QKeychain::EntryNotFound: return SecretStore::Outcome::NotFound;
    default: return SecretStore::Outcome::Unavailable;
    }
}

} // namespace

// A job that deletes itself once finished. Where the store cannot be
// reached, the secret never goes to a plain file instead.
template<typename Job> Job *SecretStore::newJob(const QString &key)
{
    auto *job = new Job(SecretStore::serviceName());
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    ++*m_pending;
    // Connected before the operation's own slot, so it runs first: inside done, pending() no
    // longer counts this job. With the job as receiver, the count falls even when the context is
    // gone.
    QObject::connect(job, &QKeychain::Job::finished, job, [pending = m_pending] { --*pending; });
    return job;
}

QString SecretStore::serviceName()
{
    // Part of how an entry is found, here and in the locked check: under another name, entries
    // already stored would not be found.
    return u"Halvane.Authentication.Session"_s;
}

void SecretStore::read(const QString &key, std::function<void(Outcome, const QByteArray &)> done)
{
    auto *job = newJob<QKeychain::ReadPasswordJob>(key);
    QObject::connect(job, &QKeychain::Job::finished, m_context,
                     [key, context = m_context, pending = m_pending,
                      done = std::move(done)](QKeychain::Job *finished) mutable {
                         auto *read = static_cast<QKeychain::ReadPasswordJob *>(finished);
                         const Outcome outcome = outcomeOf(read);
#if HV_HAVE_SECRET_SERVICE
                         // A locked store's entry is reported as not found.
                         if (outcome == Outcome::NotFound) {
                             // The job's own count has already dropped, so the question is counted
                             // separately: a lone read goes 1, 0, 1, then 0 before done runs.
                             ++*pending;
                             SecretService::isEntryLocked(
                                     serviceName(), key, context,
                                     [pending, done = std::move(done)](bool locked) {
                                         --*pending;
                                         done(locked ? Outcome::Locked : Outcome::NotFound, {});
                                     });
                             // done has been moved into the question above and must not be called
                             // below.
                             return;
                         }
#endif
                         done(outcome, read->textData().toUtf8());
                     });
    job->start();
}

void SecretStore::write(const QString &key, const QByteArray &data,
                        std::function<void(Outcome)> done)
{
    auto *job = newJob<QKeychain::WritePasswordJob>(key);
    // Kept as text, so data has to be UTF-8: a stray byte 0xFF would come back as U+FFFD.
    job->setTextData(QString::fromUtf8(data));
    QObject::connect(
            job, &QKeychain::Job::finished, m_context,
            [done = std::move(done)](QKeychain::Job *finished) { done(outcomeOf(finished)); });
    job->start();
}

void SecretStore::remove(const QString &key, std::function<void(Outcome)> done)
{
    // An entry that QtKeychain reports as not found gives NotFound here, not Done, and no locked
    // check follows.
    auto *job = newJob<QKeychain::DeletePasswordJob>(key);
    QObject::connect(
            job, &QKeychain::Job::finished, m_context,
            [done = std::move(done)](QKeychain::Job *finished) { done(outcomeOf(finished)); });
    job->start();
}

} // namespace Hv

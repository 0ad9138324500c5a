// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include <HVAuthentication/authenticationstate.h>

#include "outboundguard.h"

#include <QtCore/qmetaobject.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;

// Checks what Hv::AuthenticationState and the Hv::Authentication namespace expose through Qt's
// meta-object system: class infos, properties, methods, the enumeration and the names under which
// their types are found. Qt Test runs the slots in declaration order within one process, so the
// check that two type names are still unknown has to come before any call to
// AuthenticationState::get(). The property and method tables use each row's tag as the index
// relative to the class's own first entry, so row order mirrors declaration order in the class.
// Later slots go on using the object that get() returns, and the one that sets a token empties it
// again.
class tst_MetaObject : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    // Runs first: the extra type names appear with the first instance.
    void typeNamesAppearWithFirstInstance();

    void classInfos();
    void properties_data();
    void properties();
    void propertiesAreReadOnly();
    void methods_data();
    void methods();
    void accessTokenTypeIsAnEnumProperty();
    void enumerator();
    void relatedMetaObject();
    void invokeMethod();
    void classIdentity();
};

// Qt Test calls this before each test function and each data row. The setting has to be renewed
// here because it lasts only for the current run of a test function.
void tst_MetaObject::init()
{
    QTest::failOnWarning();
}

void tst_MetaObject::typeNamesAppearWithFirstInstance()
{
    // Both lookups must fail here. If something had created the instance earlier in the process,
    // the names would already resolve and the test would prove nothing.
    QVERIFY(!QMetaType::fromName("AccessTokenType").isValid());
    QVERIFY(!QMetaType::fromName("Hv::AccessTokenType").isValid());

    // Called for its side effect; the returned pointer is not needed.
    AuthenticationState::get();

    const QMetaType enumType = QMetaType::fromType<Hv::Authentication::AccessTokenType>();
    QCOMPARE(QByteArray(enumType.name()), "Hv::Authentication::AccessTokenType");
    QVERIFY(enumType.flags().testFlag(QMetaType::IsEnumeration));
    QCOMPARE(enumType.sizeOf(), 4);
    // An enumeration's meta-type points to the meta-object of the scope that encloses it, here the
    // namespace and not AuthenticationState.
    QCOMPARE(enumType.metaObject(), &Hv::Authentication::staticMetaObject);
    // The two shorter names are aliases: they must give the same meta-type as the full name, not
    // separate types.
    QCOMPARE(QMetaType::fromName("AccessTokenType"), enumType);
    QCOMPARE(QMetaType::fromName("Hv::AccessTokenType"), enumType);
    QCOMPARE(QMetaType::fromName("Hv::Authentication::AccessTokenType"), enumType);

    // Known by name once its id has been asked for, as the QML registration does.
    const int pointerTypeId = QMetaType::fromType<AuthenticationState *>().id();
    const QMetaType pointerType = QMetaType::fromName("Hv::AuthenticationState*");
    QCOMPARE(pointerType.id(), pointerTypeId);
    QCOMPARE(pointerType.metaObject(), &AuthenticationState::staticMetaObject);
}

void tst_MetaObject::classInfos()
{
    const QMetaObject &meta = AuthenticationState::staticMetaObject;
    QCOMPARE(meta.className(), "Hv::AuthenticationState");
    QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
    // The plain count includes inherited entries, so the offset is subtracted to leave those the
    // class declares itself.
    QCOMPARE(meta.classInfoCount() - meta.classInfoOffset(), 2);
    const QMetaClassInfo element = meta.classInfo(meta.classInfoOffset());
    const QMetaClassInfo singleton = meta.classInfo(meta.classInfoOffset() + 1);
    QCOMPARE(element.name(), "QML.Element");
    QCOMPARE(element.value(), "AuthenticationState");
    QCOMPARE(singleton.name(), "QML.Singleton");
    QCOMPARE(singleton.value(), "true");
    // The enumeration belongs to the namespace's meta-object, so the class has none of its own.
    QCOMPARE(meta.enumeratorCount() - meta.enumeratorOffset(), 0);
    // Only constructors marked Q_INVOKABLE are counted. With none, the class cannot be created
    // through QMetaObject::newInstance().
    QCOMPARE(meta.constructorCount(), 0);
}

void tst_MetaObject::properties_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("typeName");
    QTest::addColumn<QByteArray>("notifySignal");

    // The ten properties of rows 2 to 11 share this signal, which carries no argument.
    const QByteArray userInfoChanged = "userInfoChanged()";
    QTest::newRow("0") << "accessToken"_ba << "QString"_ba << "accessTokenChanged(QString)"_ba;
    // The property's type is fully qualified but the signal's signature has the shorter spelling.
    // Signatures are compared as text, so the two must not be made alike here.
    QTest::newRow("1") << "accessTokenType"_ba << "Hv::Authentication::AccessTokenType"_ba
                       << "accessTokenTypeChanged(Authentication::AccessTokenType)"_ba;
    QTest::newRow("2") << "userId"_ba << "QString"_ba << userInfoChanged;
    QTest::newRow("3") << "userName"_ba << "QString"_ba << userInfoChanged;
    QTest::newRow("4") << "emailId"_ba << "QString"_ba << userInfoChanged;
    QTest::newRow("5") << "firstName"_ba << "QString"_ba << userInfoChanged;
    QTest::newRow("6") << "lastName"_ba << "QString"_ba << userInfoChanged;
    QTest::newRow("7") << "emailVerified"_ba << "bool"_ba << userInfoChanged;
    QTest::newRow("8") << "countryCode"_ba << "QString"_ba << userInfoChanged;
    QTest::newRow("9") << "language"_ba << "QString"_ba << userInfoChanged;
    QTest::newRow("10") << "profileImages"_ba << "QVariantMap"_ba << userInfoChanged;
    QTest::newRow("11") << "eidmGuid"_ba << "QString"_ba << userInfoChanged;
    QTest::newRow("12") << "analyticsId"_ba << "QString"_ba << "analyticsIdChanged(QString)"_ba;
}

void tst_MetaObject::properties()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, typeName);
    QFETCH(QByteArray, notifySignal);

    const QMetaObject &meta = AuthenticationState::staticMetaObject;
    // Rows cover indexes 0 to 12. The count makes every row fail when a property is added without
    // a row for it.
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), 13);
    // The tag is relative to the class. QObject contributes objectName at index 0, so the offset
    // is 1 and row "7" reads index 8, emailVerified.
    const int index = QByteArray(QTest::currentDataTag()).toInt() + meta.propertyOffset();
    const QMetaProperty property = meta.property(index);
    QCOMPARE(property.name(), name);
    QCOMPARE(property.typeName(), typeName);
    QVERIFY(property.hasNotifySignal());
    QCOMPARE(property.notifySignal().methodSignature(), notifySignal);
    QVERIFY(property.isReadable());
    QVERIFY(!property.isWritable());
    QVERIFY(!property.isResettable());
    QVERIFY(!property.isBindable());
    QVERIFY(!property.isConstant());
    QVERIFY(!property.isFinal());
    QVERIFY(!property.isRequired());
    QVERIFY(!property.isUser());
    QVERIFY(property.isDesignable());
    QVERIFY(property.isScriptable());
    QVERIFY(property.isStored());
    QCOMPARE(property.revision(), 0);
}

void tst_MetaObject::propertiesAreReadOnly()
{
    AuthenticationState *state = AuthenticationState::get();
    const QMetaObject &meta = AuthenticationState::staticMetaObject;
    // Starting at the offset skips the inherited objectName, which is writable and would fail the
    // checks below.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        const QVariant before = property.read(state);
        // Picks a value unlike the default, so that a write which took effect would show in the
        // last comparison: true for the bool, 1 (BearerTokenType) for the enumeration, text for
        // the rest.
        QVariant value = property.typeId() == QMetaType::Bool ? QVariant(true)
                : property.isEnumType()                       ? QVariant(1)
                                                              : QVariant(u"changed"_s);
        QVERIFY2(!property.write(state, value), property.name());
        QVERIFY2(!property.reset(state), property.name());
        QCOMPARE(property.read(state), before);
    }
}

// The four signals come first because moc lists signals ahead of other methods; the invokable
// method therefore has index 4.
void tst_MetaObject::methods_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QMetaMethod::MethodType>("methodType");
    QTest::addColumn<QByteArrayList>("parameterNames");

    QTest::newRow("0") << "accessTokenChanged(QString)"_ba << QMetaMethod::Signal
                       << QByteArrayList{ "token" };
    QTest::newRow("1") << "accessTokenTypeChanged(Authentication::AccessTokenType)"_ba
                       << QMetaMethod::Signal << QByteArrayList{ "tokenType" };
    QTest::newRow("2") << "userInfoChanged()"_ba << QMetaMethod::Signal << QByteArrayList();
    QTest::newRow("3") << "analyticsIdChanged(QString)"_ba << QMetaMethod::Signal
                       << QByteArrayList{ "analyticsId" };
    QTest::newRow("4") << "parseAccessToken(QUrl)"_ba << QMetaMethod::Method
                       << QByteArrayList{ "url" };
}

void tst_MetaObject::methods()
{
    QFETCH(QByteArray, signature);
    QFETCH(QMetaMethod::MethodType, methodType);
    QFETCH(QByteArrayList, parameterNames);

    const QMetaObject &meta = AuthenticationState::staticMetaObject;
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 5);
    const QMetaMethod method
            = meta.method(meta.methodOffset() + QByteArray(QTest::currentDataTag()).toInt());
    QCOMPARE(method.methodSignature(), signature);
    QCOMPARE(method.methodType(), methodType);
    QCOMPARE(method.parameterNames(), parameterNames);
    QCOMPARE(method.access(), QMetaMethod::Public);
    QCOMPARE(method.returnMetaType(), QMetaType::fromType<void>());
    QCOMPARE(method.revision(), 0);
    QVERIFY(!method.isConst());
    // A tag is present only when a macro unknown to moc precedes the return type in the
    // declaration.
    QCOMPARE(QByteArray(method.tag()), QByteArray());
}

void tst_MetaObject::accessTokenTypeIsAnEnumProperty()
{
    const QMetaObject &meta = AuthenticationState::staticMetaObject;
    const QMetaProperty property = meta.property(meta.indexOfProperty("accessTokenType"));
    QVERIFY(property.isEnumType());
    QCOMPARE(property.enumerator().name(), "AccessTokenType");
    QCOMPARE(property.enumerator().scope(), "Hv::Authentication");
    // Expects InvalidTokenType, so a test placed earlier must not leave another token type behind.
    QCOMPARE(property.read(AuthenticationState::get()).toInt(), 0);

    // The signal's argument resolves to the enumeration's meta-type.
    const QMetaMethod signal = property.notifySignal();
    // This holds although the signature spells the type without its outer namespace.
    QCOMPARE(signal.parameterMetaType(0),
             QMetaType::fromType<Hv::Authentication::AccessTokenType>());
}

void tst_MetaObject::enumerator()
{
    const QMetaObject &meta = Hv::Authentication::staticMetaObject;
    QCOMPARE(meta.className(), "Hv::Authentication");
    // A namespace has no base, so the counts below need no offset.
    QCOMPARE(meta.superClass(), nullptr);
    QCOMPARE(meta.classInfoCount(), 0);
    QCOMPARE(meta.methodCount(), 0);
    QCOMPARE(meta.propertyCount(), 0);
    QCOMPARE(meta.enumeratorCount(), 1);

    const QMetaEnum tokenType = meta.enumerator(0);
    QCOMPARE(tokenType.name(), "AccessTokenType");
    QCOMPARE(tokenType.enumName(), "AccessTokenType");
    QVERIFY(!tokenType.isScoped());
    QVERIFY(!tokenType.isFlag());
    QCOMPARE(tokenType.keyCount(), 2);
    QCOMPARE(tokenType.key(0), "InvalidTokenType");
    QCOMPARE(tokenType.key(1), "BearerTokenType");
    QCOMPARE(tokenType.keyToValue("BearerTokenType"), 1);
    QCOMPARE(tokenType.valueToKey(0), "InvalidTokenType");
    // Values 0 and 1 have keys; 2 is the first without one, and the lookup gives a null pointer.
    QCOMPARE(tokenType.valueToKey(2), nullptr);
    QCOMPARE(tokenType.metaType(), QMetaType::fromType<Hv::Authentication::AccessTokenType>());
}

void tst_MetaObject::relatedMetaObject()
{
    const QMetaObject &meta = AuthenticationState::staticMetaObject;
    // The array lists other meta-objects in which moc-generated data looks up enumerations used by
    // this class. It ends with a null entry, so one related meta-object takes two slots.
    const QMetaObject::SuperData *related = meta.d.relatedMetaObjects;
    QVERIFY(related);
    const QMetaObject *first = related[0];
    const QMetaObject *end = related[1];
    QCOMPARE(first, &Hv::Authentication::staticMetaObject);
    QCOMPARE(end, nullptr);
}

void tst_MetaObject::invokeMethod()
{
    AuthenticationState *state = AuthenticationState::get();
    QSignalSpy tokenChanged(state, &AuthenticationState::accessTokenChanged);

    // Caller and object share a thread, so the call is direct and the token can be compared at
    // once. The fragment "access_token=abc" yields "abc".
    QVERIFY(QMetaObject::invokeMethod(
            state, "parseAccessToken",
            Q_ARG(QUrl, QUrl(u"https://app.example/#access_token=abc"_s))));
    QCOMPARE(state->accessToken(), u"abc"_s);
    QCOMPARE(tokenChanged.size(), 1);

    // Must precede the call: init() turns unexpected warnings into failures, and an announced
    // message that never arrives is a failure too.
    QTest::ignoreMessage(QtWarningMsg,
                         "QMetaObject::invokeMethod: No such method "
                         "Hv::AuthenticationState::setAccessToken(QString)");
    QVERIFY(!QMetaObject::invokeMethod(state, "setAccessToken", Q_ARG(QString, u"def"_s)));
    QCOMPARE(state->accessToken(), u"abc"_s);

    // An empty URL clears the token, which also leaves the object without one for the next test.
    QVERIFY(QMetaObject::invokeMethod(state, "parseAccessToken", Q_ARG(QUrl, QUrl())));
    QCOMPARE(state->accessToken(), QString());
}

void tst_MetaObject::classIdentity()
{
    AuthenticationState *state = AuthenticationState::get();
    QObject *object = state;
    QVERIFY(object->inherits("Hv::AuthenticationState"));
    QVERIFY(object->inherits("QObject"));
    // inherits() compares the complete class name, so the name without its namespace does not
    // match.
    QVERIFY(!object->inherits("AuthenticationState"));
    QCOMPARE(qobject_cast<AuthenticationState *>(object), state);
    // metaObject() is virtual, so this shows that get() returns exactly this class and not a
    // subclass with its own meta-object.
    QCOMPARE(state->metaObject(), &AuthenticationState::staticMetaObject);
    QCOMPARE(AuthenticationState::staticMetaObject.metaType(),
             QMetaType::fromType<AuthenticationState>());
}

HV_TEST_GUILESS_MAIN(tst_MetaObject)

#include "tst_metaobject.moc"

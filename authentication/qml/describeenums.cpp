// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// describeenums FILE.qmltypes
//
// Completes the module's type description, in place, with the enumerations
// that the engine resolves through AuthenticationState but qmltyperegistrar
// leaves out: those of the namespaces whose enumerations its properties use.
// moc records such a namespace as a related meta-object of the class, and the
// engine looks enumeration names up there, so AuthenticationState.BearerTokenType
// works at run time. Each enumeration is described twice: as a member of its
// namespace, for the property types, and as a member of AuthenticationState,
// for the names. The values are written as well, read from the meta-object:
// with them, qmlcachegen compiles a name to its constant.
//
// A later run replaces what an earlier one wrote, so the file may be
// described again after the library is rebuilt.

#include <HVAuthentication/authenticationstate.h>

#include <QtCore/qfile.h>
#include <QtCore/qmetaobject.h>
#include <QtCore/qstringlist.h>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "describeenums: %s\n", qPrintable(message));
    std::exit(1);
}

// The scopes, other than the type itself, of the enumerations that its
// properties have.
QList<const QMetaObject *> enumerationScopes(const QMetaObject &type)
{
    QList<const QMetaObject *> scopes;
    for (int i = type.propertyOffset(); i < type.propertyCount(); ++i) {
        const QMetaProperty property = type.property(i);
        if (!property.isEnumType())
            continue;
        const QMetaObject *scope = property.enumerator().enclosingMetaObject();
        if (scope != &type && !scopes.contains(scope))
            scopes.append(scope);
    }
    return scopes;
}

QList<QMetaEnum> ownEnumerations(const QMetaObject &scope)
{
    QList<QMetaEnum> enumerations;
    for (int i = scope.enumeratorOffset(); i < scope.enumeratorCount(); ++i)
        enumerations.append(scope.enumerator(i));
    return enumerations;
}

QString quoted(const char *text)
{
    return u'"' + QString::fromLatin1(text) + u'"';
}

// An Enum block as a member of a component.
QStringList enumBlock(const QMetaEnum &enumeration)
{
    QStringList block{ u"        Enum {"_s, u"            name: "_s + quoted(enumeration.name()) };
    if (enumeration.isScoped())
        block.append(u"            isScoped: true"_s);
    if (enumeration.isFlag())
        block.append(u"            isFlag: true"_s);
    block.append(u"            values: {"_s);
    for (int i = 0; i < enumeration.keyCount(); ++i) {
        const QString separator = i + 1 < enumeration.keyCount() ? u","_s : QString();
        block.append(u"                "_s + quoted(enumeration.key(i)) + u": "_s
                     + QString::number(enumeration.value(i)) + separator);
    }
    block.append(u"            }"_s);
    block.append(u"        }"_s);
    return block;
}

// A block of the file: its opening line ("Component {") and its closing
// line, the first one after it at the same indentation.
struct Block
{
    qsizetype begin;
    qsizetype end;
};

qsizetype indentation(const QString &line)
{
    return line.size() - line.trimmed().size();
}

QList<Block> blocks(const QStringList &lines, const Block &within, const QString &opening)
{
    const QString closing = QString(indentation(opening), u' ') + u'}';
    QList<Block> found;
    for (qsizetype i = within.begin + 1; i < within.end; ++i) {
        if (lines.at(i) != opening)
            continue;
        const qsizetype end = lines.indexOf(closing, i + 1);
        if (end == -1 || end > within.end)
            fail(u"line %1 opens a block that does not close"_s.arg(i + 1));
        found.append({ i, end });
        i = end;
    }
    return found;
}

// The value of the block's own "name:" line.
QString blockName(const QStringList &lines, const Block &block)
{
    const QString prefix = QString(indentation(lines.at(block.begin)) + 4, u' ') + u"name: "_s;
    for (qsizetype i = block.begin + 1; i < block.end; ++i) {
        if (lines.at(i).startsWith(prefix))
            return lines.at(i).mid(prefix.size());
    }
    return {};
}

const QString componentOpening = u"    Component {"_s;
const QString enumOpening = u"        Enum {"_s;

Block moduleBlock(const QStringList &lines)
{
    return { lines.indexOf(u"Module {"_s), lines.lastIndexOf(u"}"_s) };
}

// The component that describes the type, or { -1, -1 }.
Block typeComponent(const QStringList &lines, const QString &name)
{
    for (const Block &component : blocks(lines, moduleBlock(lines), componentOpening)) {
        if (blockName(lines, component) == name)
            return component;
    }
    return { -1, -1 };
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        fail(u"usage: describeenums FILE.qmltypes"_s);
    const QString fileName = QString::fromLocal8Bit(argv[1]);

    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        fail(u"cannot read %1: %2"_s.arg(fileName, file.errorString()));
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    file.close();

    const Block module = moduleBlock(lines);
    if (module.begin == -1 || module.end < module.begin)
        fail(u"%1 describes no module"_s.arg(fileName));
    const QMetaObject &type = Hv::AuthenticationState::staticMetaObject;
    const QString typeName = quoted(type.className());
    if (typeComponent(lines, typeName).begin == -1)
        fail(u"%1 does not describe %2"_s.arg(fileName, typeName));

    QStringList scopeNames;
    QStringList enumerationNames;
    QStringList namespaceComponents;
    QStringList typeMembers;
    for (const QMetaObject *scope : enumerationScopes(type)) {
        scopeNames.append(quoted(scope->className()));
        namespaceComponents += { componentOpening, u"        name: "_s + scopeNames.last(),
                                 u"        accessSemantics: \"none\""_s };
        for (const QMetaEnum &enumeration : ownEnumerations(*scope)) {
            enumerationNames.append(quoted(enumeration.name()));
            const QStringList block = enumBlock(enumeration);
            namespaceComponents += block;
            typeMembers += block;
        }
        namespaceComponents.append(u"    }"_s);
    }

    // What an earlier run wrote goes first: the namespace components, and
    // their enumerations in the type's component. Bottom up, so that the
    // blocks still to be removed keep their lines.
    QList<Block> removed;
    for (const Block &component : blocks(lines, module, componentOpening)) {
        if (scopeNames.contains(blockName(lines, component)))
            removed.append(component);
    }
    for (const Block &member : blocks(lines, typeComponent(lines, typeName), enumOpening)) {
        if (enumerationNames.contains(blockName(lines, member)))
            removed.append(member);
    }
    std::sort(removed.begin(), removed.end(),
              [](const Block &a, const Block &b) { return a.begin > b.begin; });
    for (const Block &block : std::as_const(removed))
        lines.remove(block.begin, block.end - block.begin + 1);

    // The type's members close its component, the namespaces the module.
    const qsizetype typeEnd = typeComponent(lines, typeName).end;
    const qsizetype moduleEnd = moduleBlock(lines).end;
    lines = lines.first(typeEnd) + typeMembers + lines.sliced(typeEnd, moduleEnd - typeEnd)
            + namespaceComponents + lines.sliced(moduleEnd);

    QFile out(fileName);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)
        || out.write(lines.join(u'\n').toUtf8()) == -1 || !out.flush())
        fail(u"cannot write %1: %2"_s.arg(fileName, out.errorString()));
    return 0;
}

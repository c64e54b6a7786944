#pragma once
// An IPv4 address field: four octet fields with dots between them, typed as the platform's IPv4
// control is typed. The value is the 32-bit address value, first octet in the top byte
// (192.168.0.1 is 0xC0A80001); an empty field counts as 0.
//
// Typing rules:
// - A third digit typed into a field moves on to the next field ("192168" is 192.168), leading
//   zeros included ("001" moves on as 1).
// - '.' finishes a field whose number is being typed and moves on. It does nothing in a field
//   just entered (its text selected, or empty), so nothing after an automatic move either:
//   "127.0.0.1" typed out in full is 127.0.0.1, whatever the fields held before.
// - A field never shows a leading zero: "01" shows as 1. A value over 255 becomes 255, with a
//   beep and a tool tip that says so; the field keeps the focus (no move on) so both are seen.
// - A digit typed at the end of a full field goes on into the next field. Typed where no field
//   is left (at the end of a full last field, or after a '.' typed in the last field, until
//   another key, a click or a new entry ends it) it is refused with the platform's beep, as is a
//   digit inside a full field: a dotted address typed from any field fills the fields from that
//   one on, and what does not fit is refused audibly.
// - Copy (Ctrl+C or the edit menu) copies the whole address as a dotted quad.
// - Tab and Shift+Tab leave the control for the next or previous tab stop in one focus change.
// - Entering a field by the keyboard (Tab, '.', a third digit) or by a click selects its text,
//   so that the next digits replace it: a click on "255" followed by 127 gives 127.
// - Pasting "a.b.c.d" into any field fills all four; pasted digits are typed into the field.

#include <QWidget>

#include <array>
#include <cstdint>

class QKeyEvent;
class QLineEdit;
class QMenu;
class QPaintEvent;

class CIPAddressCtrl final : public QWidget {
    Q_OBJECT
public:
    explicit CIPAddressCtrl(QWidget* parent = nullptr);

    uint32_t GetAddress() const; // empty fields count as 0
    void SetAddress(uint32_t address);
    void ClearAddress();
    bool IsBlank() const;

    // The name a screen reader announces for the control; each octet field is named after it
    // ("First address, octet 1"), so that two address fields can be told apart. The fields'
    // values are their numbers.
    void SetAccessibleNames(const QString& name);

    // The octet editors, left to right (for focus handling and tests).
    QLineEdit* Field(int index) const;

    // `text` pasted into field `index`: a dotted quad fills every field, digits are typed into
    // the field; anything else changes nothing. false when nothing changed.
    bool PasteInto(int index, const QString& text);

    // The edit menu of field `index` (its paste fills the address as above, its copy copies the
    // whole address), owned by the caller, for the window to add its own items to.
    QMenu* CreateFieldMenu(int index);

    // "a.b.c.d", empty fields as 0 (what Copy puts on the clipboard).
    QString AddressText() const;
    void CopyAddress() const;
    // The text of the last value refused as over 255 (the tool tip), empty before any.
    QString LastRefusal() const { return m_lastRefusal; }

Q_SIGNALS:
    void addressChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void paintEvent(QPaintEvent* event) override;
    // Key handling of one octet field; true when the key was used up here.
    bool HandleFieldKey(int index, QKeyEvent* key);
    // A digit typed into field `index` where its cursor (or selection) is.
    void TypeDigit(int index, QChar digit);
    void MoveToField(int index, bool selectAll, bool cursorAtEnd);
    // The widget Tab (next) or Shift+Tab gives the focus to from inside the control.
    QWidget* TabStopOutside(bool next) const;
    // A typed value over 255 in field `index`: the beep and the tool tip.
    void RefuseValue(int index, int value);
    int IndexOf(QObject* watched) const;

    std::array<QLineEdit*, 4> m_fields {};
    // Digits typed into each field since it was entered or its text was replaced; -1: count the
    // field's text instead (it was edited some other way).
    std::array<int, 4> m_typed { -1, -1, -1, -1 };
    int m_autoMovedTo = -1; // the field an automatic move entered, until its next key
    int m_selectOnRelease = -1; // the field a click is entering
    bool m_overflow = false; // typing has gone past the last field
    QString m_lastRefusal;
};

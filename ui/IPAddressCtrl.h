#pragma once
// An IPv4 address field: four octet fields with dots between them. Typing '.' or a third digit
// moves on to the next field; each field holds 0-255; an empty field counts as 0. The value is
// the 32-bit address value, first octet in the top byte (192.168.0.1 is 0xC0A80001).

#include <QWidget>

#include <array>
#include <cstdint>

class QKeyEvent;
class QLineEdit;
class QPaintEvent;

class CIPAddressCtrl final : public QWidget {
    Q_OBJECT
public:
    explicit CIPAddressCtrl(QWidget* parent = nullptr);

    uint32_t GetAddress() const; // empty fields count as 0
    void SetAddress(uint32_t address);
    void ClearAddress();
    bool IsBlank() const;

    // The octet editors, left to right (for focus handling and tests).
    QLineEdit* Field(int index) const;

Q_SIGNALS:
    void addressChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void paintEvent(QPaintEvent* event) override;
    // Key handling of one octet field; true when the key was used up here.
    bool HandleFieldKey(int index, QKeyEvent* key);
    void OnFieldEdited(int index);
    void MoveToField(int index, bool selectAll, bool cursorAtEnd);
    int IndexOf(QObject* watched) const;

    std::array<QLineEdit*, 4> m_fields {};
};

// The combo box of the saved connections. Once the recipient picker has taken over ("multiMode"), it paints the
// picker's caption with an online dot, opens the picker instead of its own list, and lets neither the wheel nor
// the keys change the current computer.
#pragma once

#include <QComboBox>

namespace zoravi::transfer {

class RecipientPicker;

class ConnectionCombo : public QComboBox {
    Q_OBJECT

public:
    explicit ConnectionCombo(QWidget* parent = nullptr);
    ~ConnectionCombo() override;

    void setPicker(RecipientPicker* picker) { m_picker = picker; }
    bool isMultiMode() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showPopup() override;

private:
    void open();
    void toggle();

    RecipientPicker* m_picker = nullptr;
};

}  // namespace zoravi::transfer

#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>

class WrappedText;

// A radio of the mode panel that never selects itself: it shows the mode the page confirmed.
// Read as a radio button with its checked state.
class ModeRadio : public QAbstractButton {
    Q_OBJECT
public:
    explicit ModeRadio(QWidget *parent = nullptr);
    void setShownSelected(bool selected);
    bool shownSelected() const { return _selected; }
    QSize sizeHint() const override { return {48, 48}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _selected = false;
};

// A switch of the panel that never flips itself. Read as a check box with its checked state.
class PanelSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit PanelSwitch(QWidget *parent = nullptr);
    void setShownOn(bool on);
    bool shownOn() const { return _on; }
    QSize sizeHint() const override { return {59, 48}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _on = false;
};

// The mode and switch panel of the running proxy. It is controlled: a radio or switch shows only
// the value handed in, and a click asks for a change through the callbacks without moving anything.
class ProxyControlPanel : public QWidget {
public:
    struct Inputs {
        QString currentMode = QStringLiteral("Rule");
        std::function<void(const QString &)> onModeChanged;
        bool systemProxyEnabled = false;
        std::function<void(bool)> onSystemProxyChanged;
        bool tunEnabled = false;
        std::function<void(bool)> onTunChanged;
    };

    using Radio = ModeRadio;
    using Switch = PanelSwitch;

    explicit ProxyControlPanel(Inputs inputs, QWidget *parent = nullptr);

    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return _inputs; }

    static const QStringList &modes();
    Radio *radioFor(const QString &mode) const;
    // The title and description of a mode option.
    QWidget *textsFor(const QString &mode) const;
    Switch *systemProxySwitch() const { return _systemProxySwitch; }
    Switch *tunSwitch() const { return _tunSwitch; }
    WrappedText *systemProxyState() const { return _systemProxyState; }
    WrappedText *tunState() const { return _tunState; }

private:
    void chooseMode(const QString &mode);

    Inputs _inputs;
    QList<Radio *> _radios;
    QList<QWidget *> _texts;
    Switch *_systemProxySwitch;
    Switch *_tunSwitch;
    WrappedText *_systemProxyState;
    WrappedText *_tunState;
};

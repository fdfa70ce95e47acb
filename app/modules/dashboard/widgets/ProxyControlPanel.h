#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>

class WrappedText;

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

    // A radio that never selects itself.
    class Radio : public QAbstractButton {
    public:
        explicit Radio(QWidget *parent = nullptr);
        void setShownSelected(bool selected);
        bool shownSelected() const { return _selected; }
        QSize sizeHint() const override { return {48, 48}; }

    protected:
        void paintEvent(QPaintEvent *event) override;

    private:
        bool _selected = false;
    };

    // A switch that never flips itself.
    class Switch : public QAbstractButton {
    public:
        explicit Switch(QWidget *parent = nullptr);
        void setShownOn(bool on);
        bool shownOn() const { return _on; }
        QSize sizeHint() const override { return {59, 48}; }

    protected:
        void paintEvent(QPaintEvent *event) override;

    private:
        bool _on = false;
    };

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

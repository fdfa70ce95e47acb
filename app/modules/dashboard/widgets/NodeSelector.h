/*
 * Declares the node strip, driven entirely by Inputs that setInputs replaces. nodeChosen compares
 * the name with the AppConfigManager no-node value, and the accessors hand out the name text and
 * both icon buttons.
 */
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class IconGlyph;
class WrappedText;

// The strip with the selected node's name; the placeholder name means that no node is chosen.
class NodeSelector : public QWidget {
public:
    // Either action may be empty, and an empty one leaves its controls unclickable.
    struct Inputs {
        QString selectedNode;
        std::function<void()> onTap;
        std::function<void()> onClear;
    };

    explicit NodeSelector(Inputs inputs, QWidget *parent = nullptr);

    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return _inputs; }
    bool nodeChosen() const;

    WrappedText *nameText() const { return _name; }
    IconGlyph *clearButton() const { return _clear; }
    IconGlyph *arrowButton() const { return _arrow; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Inputs _inputs;
    IconGlyph *_router;
    WrappedText *_name;
    IconGlyph *_clear;
    IconGlyph *_arrow;
};

/*
 * Turns the items into sharing actions and either offers them in a popup menu or hands the picker
 * to a presenter installed by a test. The actions from services() own copies of their text or
 * address, so they stay usable after the picker is gone. show() looks at the process-wide
 * presenter first and builds a menu only when none is set.
 */
#include "Platform/Desktop/SharingServicePicker.h"

#include <QMenu>
#include <QUrl>
#include <QWidget>

#include "Platform/Desktop/Workspace.h"

namespace desktop {
namespace {

SharingServicePicker::Presenter& presenter() {
    static SharingServicePicker::Presenter shared;
    return shared;
}

}  // namespace

SharingServicePicker::SharingServicePicker(std::vector<std::string> items) : items_(std::move(items)) {}

// An empty function brings the menu back, since show() tests the stored presenter before calling
// it.
void SharingServicePicker::setPresenterForTesting(Presenter replacement) { presenter() = std::move(replacement); }

std::vector<SharingServicePicker::Service> SharingServicePicker::services() const {
    std::vector<Service> services;
    std::string body;
    for (const auto& item : items_) body += (body.empty() ? "" : "\n") + item;
    services.push_back({"Email", [body] {
                            // Encoding keeps an & or a line break in the text from ending the
                            // body: items "a" and "b" give mailto:?body=a%0Ab.
                            const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(body));
                            Workspace::shared().open(foundation::URL("mailto:?body=" + encoded.toStdString()));
                        }});
    for (const auto& item : items_) {
        auto url = foundation::URL::parse(item);
        // Other schemes can parse too, hence the prefix test; the break leaves one browser entry,
        // for the first match.
        if (url && (item.rfind("https://", 0) == 0 || item.rfind("http://", 0) == 0)) {
            services.push_back({"Open in Browser", [address = *url] { Workspace::shared().open(address); }});
            break;
        }
    }
    return services;
}

void SharingServicePicker::show(QWidget* control, Edge edge) const {
    if (presenter()) {
        presenter()(*this, control);
        return;
    }
    QMenu menu(control);
    const auto offered = services();
    for (const auto& service : offered) {
        auto perform = service.perform;
        menu.addAction(QString::fromStdString(service.title), [perform] {
            try {
                perform();
            } catch (const std::exception&) {
            }
        });
    }
    QPoint at(0, 0);
    if (control) {
        switch (edge) {
        case Edge::minX: at = control->mapToGlobal(QPoint(0, 0)); break;
        // Qt's y grows downward, so adding the height opens the menu at the control's lower edge.
        case Edge::minY: at = control->mapToGlobal(QPoint(0, control->height())); break;
        case Edge::maxX: at = control->mapToGlobal(QPoint(control->width(), 0)); break;
        case Edge::maxY: at = control->mapToGlobal(QPoint(0, 0)); break;
        }
    }
    menu.exec(at);
}

}  // namespace desktop

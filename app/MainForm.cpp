/*
 * Builds the operator's window in code and ties it to the controller, which holds all the working
 * state. The constructor creates the tool strip, log memo and status panels first, because the log
 * feed and the panel updater are handed those finished widgets. After that, data flows from the
 * core through these two helpers to the screen, while button clicks go straight to the core's
 * slots. Closing takes two passes through closeEvent, with the core's shutdown between them. The
 * window keeps a reference to the controller, which must outlive it.
 */
#include "app/MainForm.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/Controller.h"
#include "app/LogMemoFeed.h"
#include "app/StatusPanels.h"

MainWindow::MainWindow(Controller &core, QWidget *parent) : QMainWindow(parent), m_core(core)
{
    setWindowTitle(Controller::applicationTitle());

    // 12-pixel Song typeface by name; hosts without it get a CJK font that
    // has every Chinese character, never empty boxes.
    QFont font;
    // Families are tried in order; the typeface is given under both its English and its Chinese
    // name because hosts may register either.
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(12);
    setFont(font);

    auto *client = new QWidget(this);
    auto *column = new QVBoxLayout(client);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Must exist before the addButton calls below, which use it as the buttons' parent.
    toolStrip = new QWidget(client);
    toolStrip->setObjectName(QStringLiteral("toolStrip"));
    toolStrip->setFixedHeight(29);
    auto *strip = new QVBoxLayout(toolStrip);
    strip->setContentsMargins(0, 0, 0, 0);
    strip->setSpacing(0);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(2, 0, 2, 0);
    buttons->setSpacing(0);
    strip->addLayout(buttons, 1);
    startButton = addButton(QStringLiteral("启动"), QStyle::SP_MediaPlay);
    shutButton = addButton(QStringLiteral("关闭"), QStyle::SP_MediaStop);
    configButton = addButton(QStringLiteral("配置"), QStyle::SP_FileDialogDetailedView);
    aboutButton = addButton(QStringLiteral("关于"), QStyle::SP_MessageBoxInformation);
    for (QToolButton *b : {startButton, shutButton, configButton, aboutButton})
        buttons->addWidget(b);
    buttons->addStretch(1);
    auto *line = new QFrame(toolStrip);
    line->setObjectName(QStringLiteral("Panel_Line"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setFixedHeight(3);
    Panel_Line = line;
    strip->addWidget(line);
    column->addWidget(toolStrip);

    logView = new QPlainTextEdit(client);
    logView->setObjectName(QStringLiteral("logView"));
    logView->setLineWrapMode(QPlainTextEdit::NoWrap);
    logView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Fixed colours keep the log black on white under a dark desktop theme too. Base and Text are
    // set together, since changing one alone could leave the text unreadable.
    QPalette pal = logView->palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Text, Qt::black);
    logView->setPalette(pal);
    column->addWidget(logView, 1);
    setCentralWidget(client);

    MainStatusBar = statusBar();
    MainStatusBar->setObjectName(QStringLiteral("MainStatusBar"));
    MainStatusBar->setSizeGripEnabled(false);
    // Each label starts with the core's present text, because panelChanged reports only later
    // changes. The loop's 5 must agree with the sizes of m_panels and PanelWidths.
    for (int i = 0; i < 5; ++i) {
        m_panels[i] = new QLabel(core.panelText(i), MainStatusBar);
        m_panels[i]->setFixedWidth(PanelWidths[i]);
        m_panels[i]->setFrameShape(QFrame::Panel);
        m_panels[i]->setFrameShadow(QFrame::Sunken);
        MainStatusBar->addWidget(m_panels[i]);
    }

    m_logFeed = new LogMemoFeed(core.activityLog(), logView, this);

    m_statusPanels = new StatusPanels(m_panels, this);
    connect(&core, &Controller::panelChanged, m_statusPanels, &StatusPanels::setText);

    connect(startButton, &QToolButton::clicked, &core, &Controller::start);
    connect(shutButton, &QToolButton::clicked, &core, &Controller::shut);
    connect(configButton, &QToolButton::clicked, &core, &Controller::openConfig);
    connect(aboutButton, &QToolButton::clicked, &core, &Controller::showAbout);

    // Centres the window in the area left free by task bars. On a free area 1920 wide starting at
    // 0, the left edge falls at 960 - 357 = 603. Without a screen the rectangle equals the
    // window's own size, which puts it at 0,0.
    const QRect screenArea = screen() ? screen()->availableGeometry() : QRect(0, 0, 714, 493);
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, QSize(714, 493), screenArea));
}

QToolButton *MainWindow::addButton(const QString &caption, int icon)
{
    auto *b = new QToolButton(toolStrip);
    b->setText(caption);
    // The icon travels as a plain int, so the header need not include QStyle; it must be a valid
    // StandardPixmap value.
    b->setIcon(style()->standardIcon(QStyle::StandardPixmap(icon)));
    b->setIconSize(QSize(16, 16));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setAutoRaise(true); // flat until the pointer is over it
    return b;
}

// Closing performs Shut, which may wait a few seconds for the gateway's
// answers: the window stays until it is over, then closes for good.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_shutDone) {
        event->accept();
        return;
    }
    // Refusing the event keeps the window open and the event loop running while the core shuts
    // down.
    event->ignore();
    // Further clicks on the close box during the shutdown stop here, so neither the connection nor
    // the core's close is made twice.
    if (m_closing)
        return;
    m_closing = true;
    // Connected before m_core.close(), so a completion signalled during that very call is not
    // missed. Being queued, the lambda then runs from the event loop and not inside this handler.
    // The flag is set before close(), whose new close event is accepted only because of it.
    connect(&m_core, &Controller::shutCompleted, this, [this] {
        m_shutDone = true;
        close();
    }, Qt::QueuedConnection);
    m_core.close();
}

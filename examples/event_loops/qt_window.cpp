// A small Qt Widgets application on KivTrans2: search for servers by key, pick
// one, send a request, see the answer.
//
//   qt_window [--port P] [--key K] [--broadcast ADDR] [--text T] [--test]
//
// The library's pump is a QSocketNotifier on MainThreadWakeFd(): when the
// descriptor becomes readable, CheckSynchronize() runs the library's queued
// calls (the client's events) on the GUI thread, where widgets may be touched.
//
// --test drives the window by itself: it searches, sends T to the first server
// found and, once the answer label's text has changed, prints that text (read
// from the widget) on stdout and quits; exit status 0 when an answer came.
#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <memory>

#include <KivTrans2/KivTrans2.h>

using namespace KivTrans2;

namespace {

const char kNoAnswer[] = "(no answer yet)";

class TWindow : public QWidget {
 public:
  TWindow() {
    setWindowTitle("KivTrans2");
    auto* Form = new QFormLayout;
    Key = new QLineEdit;
    Port = new QSpinBox;
    Port->setRange(1, 65535);
    Port->setValue(2000);
    Text = new QLineEdit("hello");
    Form->addRow("Key", Key);
    Form->addRow("Port", Port);
    auto* SearchButton = new QPushButton("Search");
    Servers = new QListWidget;
    SendButton = new QPushButton("Send");
    SendButton->setEnabled(false);
    auto* SendRow = new QHBoxLayout;
    SendRow->addWidget(Text);
    SendRow->addWidget(SendButton);
    Answer = new QLabel(kNoAnswer);
    Answer->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* Layout = new QVBoxLayout(this);
    Layout->addLayout(Form);
    Layout->addWidget(SearchButton);
    Layout->addWidget(Servers);
    Layout->addLayout(SendRow);
    Layout->addWidget(Answer);
    connect(SearchButton, &QPushButton::clicked, this, [this] { Search(); });
    connect(SendButton, &QPushButton::clicked, this, [this] { Send(); });
    connect(Servers, &QListWidget::currentRowChanged, this,
            [this](int Row) { SendButton->setEnabled(Row >= 0 && !Busy); });

    // The components live as long as the window; the form owns them.
    Connection = new TKivConnection(&Owner);
    Client = new TKivClient(&Owner);
    Client->SetConnection(Connection);
    Client->OnRequest = [this](TKivClient* Sender) {
      Sender->WriteLine(Text->text().toStdString());
    };
    Client->OnAnswer = [this](TKivClient* Sender, bool&) {
      QStringList Lines;
      while (!Sender->IsEOF()) Lines << QString::fromStdString(Sender->ReadLine());
      Answer->setText(Lines.join('\n'));
    };
    Client->OnTimeOut = [this](TKivClient*, bool& GiveUp, bool Coming) {
      if (!Coming) Answer->setText("no answer in time");
      GiveUp = !Coming;
    };
    Client->OnTransEnd = [this](TKivClient*, bool Success) {
      if (!Success && Answer->text() == kNoAnswer) Answer->setText("the exchange failed");
      Busy = false;
      SendButton->setEnabled(Servers->currentRow() >= 0);
    };
  }

  QLineEdit* Key;
  QSpinBox* Port;
  QLineEdit* Text;
  QListWidget* Servers;
  QPushButton* SendButton;
  QLabel* Answer;
  bool LoopbackOnly = false;

  // Blocks the window for the search (about one second): SeekServer waits for
  // replies on this thread.
  void Search() {
    // Test runs may share a loaded machine: a reply may take longer there.
    Connection->SetSeekTimeout(LoopbackOnly ? 3000 : kSeekTimeoutMs);
    Connection->SetSeekKey(Key->text().toStdString());
    Connection->SetPort(Port->value());
    Servers->clear();
    for (const auto& M : Connection->SeekServer())
      Servers->addItem(QString::fromStdString(M->IP + "  " + M->Name));
    if (Servers->count() > 0) Servers->setCurrentRow(0);
  }

  void Send() {
    QListWidgetItem* Item = Servers->currentItem();
    if (!Item || Busy) return;
    QString Host = Item->text().section(' ', 0, 0);
    // The tests send only to 127.0.0.0/8: a server found through the loopback
    // broadcast runs on this machine, whatever address it reports.
    if (LoopbackOnly && !Host.startsWith("127.")) Host = "127.0.0.1";
    Connection->SetHost(Host.toStdString());
    Connection->SetPort(Port->value());
    Answer->setText(kNoAnswer);
    try {
      Client->Request();  // returns at once; OnAnswer comes through the notifier
      Busy = true;
      SendButton->setEnabled(false);
    } catch (const Exception& E) {  // ETCPError: the server has gone
      Answer->setText(QString("request failed: ") + E.what());
    }
  }

 private:
  TOwnerComponent Owner;
  TKivConnection* Connection;
  TKivClient* Client;
  bool Busy = false;
};

}  // namespace

int main(int argc, char** argv) {
  SetMainThread();  // the GUI thread receives the library's events
  QApplication App(argc, argv);
  QString Broadcast = "127.255.255.255";
  bool Test = false;
  TWindow Window;
  const QStringList Args = App.arguments();
  for (int I = 1; I < Args.size(); ++I) {
    const QString& A = Args[I];
    const bool HasValue = I + 1 < Args.size();
    if (A == "--test")
      Test = Window.LoopbackOnly = true;
    else if (A == "--key" && HasValue)
      Window.Key->setText(Args[++I]);
    else if (A == "--port" && HasValue)
      Window.Port->setValue(Args[++I].toInt());
    else if (A == "--text" && HasValue)
      Window.Text->setText(Args[++I]);
    else if (A == "--broadcast" && HasValue)
      Broadcast = Args[++I];
    else {
      std::fprintf(
          stderr, "usage: qt_window [--port P] [--key K] [--broadcast ADDR] [--text T] [--test]\n");
      return 2;
    }
  }
  // Where the search is broadcast: 127.255.255.255 keeps it on this machine.
  // An empty text would search every local network.
  try {
    SetBroadcastTarget(Broadcast.toStdString());
  } catch (const Exception& E) {
    std::fprintf(stderr, "--broadcast: %s\n", E.what());
    return 2;
  }

  // The pump: the notifier fires while the library has calls queued for this thread.
  QSocketNotifier Pump(MainThreadWakeFd(), QSocketNotifier::Read);
  QObject::connect(&Pump, &QSocketNotifier::activated, [] { CheckSynchronize(0); });

  Window.show();
  if (!Test) return App.exec();

  // Test mode: click through the window, then report what the label shows.
  int Status = 1;
  QTimer::singleShot(0, &Window, [&] {
    Window.Search();
    if (Window.Servers->count() == 0) {
      std::printf("no server found\n");
      App.exit(1);
      return;
    }
    Window.SendButton->click();
  });
  QTimer Watch;
  QObject::connect(&Watch, &QTimer::timeout, [&] {
    const QString Shown = Window.Answer->text();
    if (Shown == kNoAnswer) return;
    std::printf("label: %s\n", Shown.toLocal8Bit().constData());
    std::fflush(stdout);
    Status = Shown.startsWith("request failed") || Shown.startsWith("no answer") ||
             Shown.startsWith("the exchange failed");
    App.exit(Status);
  });
  Watch.start(20);
  QTimer::singleShot(30000, &App, [&] {
    std::printf("label: %s (gave up waiting)\n", Window.Answer->text().toLocal8Bit().constData());
    App.exit(1);
  });
  return App.exec();
}

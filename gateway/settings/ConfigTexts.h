// Texts the configuration program shows to the user that go beyond the window's own
// labels (those live in main.ui, the "Ripristina…" menu entry among them). Italian, in
// UTF-8, like every other text of the program.
#pragma once

namespace ConfigTexts {

// Validation: "<field> <ControlCharacter>", for a field holding a line break or another
// control character.
inline constexpr const char* ControlCharacter = "contiene un a capo o un carattere di controllo";
inline constexpr const char* HDLCAddressField = "Indirizzo HDLC";
inline constexpr const char* PasswordField = "Password";
inline constexpr const char* SlaveIdField = "Slave ID";
inline constexpr const char* IdleTimeoutField = "Timeout Inattività";
inline constexpr const char* TCPAddressField = "Indirizzo TCP";
inline constexpr const char* TCPNetmaskField = "Maschera TCP";
inline constexpr const char* TCPGatewayField = "Default Gateway";
inline constexpr const char* TCPPortField = "Porta TCP";
// "<key>: <ValueTooLong> (<limit>)": a value beyond the length any setting needs.
inline constexpr const char* ValueTooLong = "valore troppo lungo, caratteri al massimo";
// An address part with a leading zero, which some read as octal.
inline constexpr const char* LeadingZero =
    "nessuna parte con uno zero iniziale (010 può essere letto come 8)";
// Ripristina with a copy of another gateway (%1: the copy's gateway, %2: this one).
inline constexpr const char* OtherGatewayCopyQuestion =
    "La copia è del dispositivo %1, non di %2. Ripristinarla su %2?";
inline constexpr const char* OtherGatewayCopyRestore = "Ripristina su questo dispositivo";
// Impostazioni while --ftp-port is in force (%1: that port).
inline constexpr const char* SettingsPortOverride =
    "Per questa sessione la porta FTP è %1 (--ftp-port): qui si vede e si salva quella delle "
    "impostazioni.";
// "<RefusedValue> <key>": the settings file refused to hold a value.
inline constexpr const char* RefusedValue = "Valore non ammesso per";

// Added after "Impossibile Salvare la configurazione su <address>".
inline constexpr const char* RemoteUntouched = "Il file sul dispositivo non è stato modificato.";
// "<RemoteDiffers> KEY1, KEY2."
inline constexpr const char* RemoteDiffers =
    "Il file riletto dal dispositivo è diverso da quello inviato nelle chiavi:";
inline constexpr const char* RemoteDiffersElsewhere =
    "Il file riletto dal dispositivo è diverso da quello inviato.";
// "<BackupAt> <path><BackupHowTo>"
inline constexpr const char* BackupAt = "Una copia del file letto dal dispositivo è in";
inline constexpr const char* BackupHowTo = ": per ricaricarla usare File > Ripristina…";
inline constexpr const char* NoBackup = "Non esiste una copia locale del file del dispositivo.";

// Why a transfer failed: the line "<address>:<port>: <reason>" that follows
// "Impossibile Leggere la configurazione da <address>" or its save counterpart.
inline constexpr const char* ReasonInvalidHost =
    "indirizzo non valido, nessuna connessione tentata";
inline constexpr const char* ReasonUnknownHost = "nome del dispositivo sconosciuto";
inline constexpr const char* ReasonRefused = "connessione rifiutata (nessun server FTP in ascolto)";
inline constexpr const char* ReasonUnreachable = "dispositivo non raggiungibile";
inline constexpr const char* ReasonNotFtp =
    "il servizio in ascolto non risponde come un server FTP";
inline constexpr const char* ReasonLoginRefused =
    "accesso rifiutato (nome utente o password FTP errati: File > Impostazioni…)";
inline constexpr const char* ReasonFileMissing =
    "file config/settings_1.cfg non presente sul dispositivo";
inline constexpr const char* ReasonConnectTimeout =
    "il dispositivo non ha accettato la connessione entro il tempo limite";
inline constexpr const char* ReasonTimeout =
    "nessuna risposta dal dispositivo entro il tempo limite";
inline constexpr const char* ReasonWriteTimeout =
    "il dispositivo non ha ricevuto il file entro il tempo limite";
inline constexpr const char* ReasonConnectionLost =
    "connessione interrotta durante il trasferimento";
inline constexpr const char* ReasonStoreRefused =
    "il dispositivo ha rifiutato la scrittura del file";
inline constexpr const char* ReasonSizeMismatch =
    "dimensione diversa: il dispositivo ha registrato un file diverso da quello inviato";
inline constexpr const char* ReasonTooLarge = "file troppo grande per un file di configurazione";
inline constexpr const char* ReasonCancelled = "trasferimento annullato";
inline constexpr const char* ReasonChangedMeanwhile =
    "modificato da un altro programma nel frattempo";
inline constexpr const char* ReasonNoLocalCopy =
    "impossibile tenere una copia locale del file che il salvataggio sostituirebbe";
inline constexpr const char* ReasonLocked =
    "un altro programma di questo computer sta salvando sullo stesso dispositivo";
inline constexpr const char* ReasonUndecodable = "il file letto non contiene testo leggibile";
inline constexpr const char* ReasonUnwritable =
    "la configurazione non si può scrivere nella codifica del file";
inline constexpr const char* ReasonOther = "errore di trasferimento FTP";

// Buttons of the program's own dialogs.
inline constexpr const char* Cancel = "Annulla";
inline constexpr const char* Ok = "OK";

// Reading over edits not yet saved: "<UnsavedQuestion>" with the address for %1.
inline constexpr const char* UnsavedQuestion =
    "Le modifiche non salvate andranno perse.\nLeggere comunque la configurazione da %1?";
inline constexpr const char* UnsavedRead = "Leggi e scarta le modifiche";

// Restoring a local copy.
inline constexpr const char* RestoreTitle = "Ripristina la configurazione da una copia";
inline constexpr const char* RestoreFilter = "Copie della configurazione (*.cfg)";
inline constexpr const char* RestoreColumnTime = "Letta il";
inline constexpr const char* RestoreColumnGateway = "Dispositivo";
inline constexpr const char* RestoreColumnFile = "File";
inline constexpr const char* RestoreButton = "Ripristina";
inline constexpr const char* RestoreOtherFile = "Altro file…";
inline constexpr const char* RestoreNone = "Nessuna copia locale di questo dispositivo.";
// The file chooser behind RestoreOtherFile.
inline constexpr const char* FileLookIn = "Cerca in:";
inline constexpr const char* FileName = "Nome file:";
inline constexpr const char* FileType = "Tipo file:";
inline constexpr const char* FileOpen = "Apri";
// The line under the form once a copy is loaded; %1 is when it was read, or its file.
inline constexpr const char* RestoreLoaded =
    "Copia caricata (%1): non è ancora sul dispositivo. «Salva Configurazione» la scrive.";

// The FTP settings of the program.
inline constexpr const char* SettingsTitle = "Impostazioni FTP";
inline constexpr const char* SettingsUser = "Utente";
inline constexpr const char* SettingsPassword = "Password";
inline constexpr const char* SettingsPort = "Porta";
inline constexpr const char* SettingsPasswordUnchanged = "invariata";
// "<SettingsNotSaved> <path>"
inline constexpr const char* SettingsNotSaved = "Impossibile salvare le impostazioni in";
// "<RestoreUnreadable> <path>"
inline constexpr const char* RestoreUnreadable = "Impossibile leggere la copia";

} // namespace ConfigTexts

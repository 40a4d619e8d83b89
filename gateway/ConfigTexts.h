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

// Restoring a local copy.
inline constexpr const char* RestoreTitle = "Ripristina la configurazione da una copia";
inline constexpr const char* RestoreFilter = "Copie della configurazione (*.cfg)";
// "<RestoreUnreadable> <path>"
inline constexpr const char* RestoreUnreadable = "Impossibile leggere la copia";

} // namespace ConfigTexts

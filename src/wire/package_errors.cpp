/*
 * Throws the package protocol's failures with one fixed text per kind, so callers end a failed
 * path with a plain call and need no code after it.
 */
#include "wire/package_errors.h"

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"

namespace qel {

void RaiseInconsistentPackage() {
  throw EPackageError("Inconsistent package communication");
}

void RaiseNotConfirmed() {
  throw EPackageError("Could not send data package (other peer did not confirm)");
}

void RaiseReceiveError() {
  throw EPackageError(
      "Erro recebendo dados do servidor.A rede pode estar temporariamente lenta ou "
      "danificada.Se o problema persistir contate o Administrador de Rede");
}

void RaiseNoDataError() {
  // The static is initialised on the first call only, even when threads race to it, so LastingAnsi
  // runs once for this text and later throws reuse the result.
  static const std::string& message = LastingAnsi(
      "Tempo limite alcançado ao aguardando sua requisição.O servidor pode estar muito "
      "carregado.Aguarde e tente novamente.Se o problema persistir contate o Administrador "
      "do Sistema");
  throw ENoDataError(message);
}

void RaiseNoConnectionError() {
  static const std::string& message = LastingAnsi(
      "Sem conexão com o servidor.O sistema pode estar desconfigurado ou o servidor "
      "inacessível.Aguarde e tente novamente.Se o problema persistir contate o "
      "Administrador do Sistema");
  throw ENoConnectionError(message);
}

}  // namespace qel

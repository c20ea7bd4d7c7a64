// Wall time of a silent first install, an update (with the installed agent running, so that it
// reserves its rest and is closed) and an uninstall of a test installation under Wine, median of
// several runs, and the part of each spent in the phases that are the design's waits, read from
// the run's own log: the wait for the old agents to close ("paso cerrar." to "paso servicio."),
// the service stop, start and jump test ("paso servicio." to "puesto"), and the wait for the
// service and agents to register ("paso abrir." to "puesta").
//
// At uninstall the service phase is its stop and deletion.
//
//   banco_instalacion.exe [runs]      (default 5; run under xvfb-run: the agent has a window)

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pruebas/apoyo/producto.h"
#include "pruebas/instalacion/apoyo_instalacion.h"

using namespace tavelora::pruebas;

namespace {

double Mediana(std::vector<double> valores) {
  if (valores.empty()) return 0;
  std::sort(valores.begin(), valores.end());
  return valores[valores.size() / 2];
}

// Milliseconds since midnight of a log line's time stamp.
double Momento(const std::string& linea) {
  int h = 0, m = 0, s = 0, ms = 0;
  std::sscanf(linea.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms);
  return ((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms;
}

// Time between the first line that contains `desde` and the next that contains `hasta`.
double Tramo(const std::vector<std::string>& lineas, const char* desde, const char* hasta) {
  for (std::size_t i = 0; i < lineas.size(); ++i) {
    if (lineas[i].find(desde) == std::string::npos) continue;
    for (std::size_t j = i + 1; j < lineas.size(); ++j)
      if (lineas[j].find(hasta) != std::string::npos)
        return Momento(lineas[j]) - Momento(lineas[i]);
  }
  return 0;
}

struct Medida {
  std::vector<double> total, cerrar, servicio, abrir;
};

}  // namespace

int wmain(int cuantos, wchar_t** argumentos) {
  const int vueltas = cuantos > 1 ? _wtoi(argumentos[1]) : 5;
  std::map<std::string, Medida> medidas;
  const char* orden[] = {"instalar", "actualizar", "quitar"};
  for (int vuelta = 0; vuelta < vueltas; ++vuelta) {
    InstalacionReal inst;
    std::size_t leidas = 0;
    const auto medir = [&](const char* nombre, Instalador instalador,
                           const std::vector<std::wstring>& opciones) {
      const auto inicio = std::chrono::steady_clock::now();
      const Corrida r = inst.Ejecutar(instalador, opciones);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio)
              .count();
      // The time stamps are in the file; the runs' lines without them are not enough.
      std::vector<std::string> crudas;
      const std::string texto = LeerArchivo(inst.registro());
      for (std::size_t a = 0, b; a < texto.size(); a = b + 2) {
        b = texto.find("\r\n", a);
        if (b == std::string::npos) b = texto.size();
        crudas.push_back(texto.substr(a, b - a));
      }
      const std::vector<std::string> nuevas(crudas.begin() + static_cast<std::ptrdiff_t>(leidas),
                                            crudas.end());
      leidas = crudas.size();
      if (r.codigo != 0) {
        std::fprintf(stderr, "%s terminó con %lu\n", nombre, r.codigo);
        return false;
      }
      Medida& m = medidas[nombre];
      m.total.push_back(ms);
      m.cerrar.push_back(Tramo(nuevas, "paso cerrar.", "paso servicio."));
      m.servicio.push_back(Tramo(nuevas, "paso servicio.", "puesto (") +
                           Tramo(nuevas, "desinstalación: paso servicio.", "desinstalación: se "));
      m.abrir.push_back(Tramo(nuevas, "paso abrir.", "puesta "));
      return true;
    };
    if (!medir("instalar", Instalador::actual, {})) return 1;
    {
      AgenteEnPrueba agente(inst.copia(), {L"--prueba-instalador10"});
      if (!agente.EsperarListo()) return 1;
      if (!medir("actualizar", Instalador::siguiente, {L"--actualizar"})) return 1;
    }
    if (!medir("quitar", Instalador::actual, {L"--desinstalar"})) return 1;
  }
  std::printf("%-11s %9s %18s %18s %18s %9s\n", "operación", "total ms", "cerrar agentes ms",
              "servicio ms", "registro ms", "esperas %");
  for (const char* nombre : orden) {
    const Medida& m = medidas[nombre];
    const double total = Mediana(m.total);
    const double esperas = Mediana(m.cerrar) + Mediana(m.servicio) + Mediana(m.abrir);
    std::printf("%-10s %9.0f %18.0f %18.0f %18.0f %9.0f\n", nombre, total, Mediana(m.cerrar),
                Mediana(m.servicio), Mediana(m.abrir), total > 0 ? 100.0 * esperas / total : 0);
  }
  std::printf("(mediana de %d vueltas; al quitar, «servicio» es la parada y el borrado)\n",
              vueltas);
  return 0;
}

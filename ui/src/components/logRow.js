// One line of the technical log as the settings view shows and copies it.
export function logRow(entry, { t, language, number }) {
  const hasDuration = entry.durationMs !== null && entry.durationMs !== undefined
  const copy = [new Date(entry.createdMs).toISOString(), entry.operation, entry.outcome]
  if (entry.code) copy.push(entry.code)
  if (hasDuration) copy.push(`${entry.durationMs} ms`)
  return {
    copy: copy.join('  '),
    date: new Intl.DateTimeFormat(language, { dateStyle: 'short', timeStyle: 'medium' }).format(new Date(entry.createdMs)),
    operation: t(`logs.operation_${entry.operation}`),
    outcome: t(`logs.outcome_${entry.outcome}`),
    code: entry.code ?? null,
    duration: hasDuration ? `${number(entry.durationMs)} ms` : '—',
  }
}

USE KEL
DECLARE @RUNID varchar(10)
DECLARE @Path varchar(100)

SET @RUNID = 'as'
SET @Path = '$(ScriptDir)\'

execute Do_Import_Kel_Csv_File_Memory @Path, 'as', 'memory1', 'memory', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'sbrk1', 'sbrk', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'queryevents1', 'queryevents', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'marker1', 'marker', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'freemem1', 'freemem', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'arena1', 'arena', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'arcs1', 'arcs', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'symbols1', 'symbols', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'flowdata1', 'flowdata', '1', '<<>>';
execute Do_Import_Kel_Csv_File @Path, 'as', 'flow1', 'flow', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'process1', 'process', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'hashloc1', 'hashloc', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'malid1', 'malid', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'color1', 'color', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'queries1', 'queries', '1', '<<>>';
execute Do_Import_Kel_Csv_File @Path, 'as', 'runs1', 'runs', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'objects1', 'objects', '1';
execute Do_Import_Kel_Csv_File @Path, 'as', 'functions1', 'functions', '1';
